/*
 * Creates a uniquely named directory under TMPDIR, or under /tmp when TMPDIR is unset or not
 * absolute, and throws if mkdtemp fails. Destruction deletes the directory and its contents,
 * ignoring errors, and runningAsRoot checks the effective user id.
 */
#include "kelvra/testing/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace kelvra::testing {

TempDir::TempDir(const std::string &prefix)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace kelvra::testing
