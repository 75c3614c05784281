#pragma once

#include <filesystem>
#include <string>

namespace kelvra::testing {

// A fresh directory under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kelvra-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Whether the test runs as root (network namespaces, TUN devices, other users).
bool runningAsRoot();

} // namespace kelvra::testing

// Skips a GoogleTest test that needs root, saying why.
#define KELVRA_REQUIRE_ROOT(why)                                                                                       \
    do {                                                                                                               \
        if (!::kelvra::testing::runningAsRoot()) {                                                                     \
            GTEST_SKIP() << "needs root: " << (why);                                                                   \
        }                                                                                                              \
    } while (false)
