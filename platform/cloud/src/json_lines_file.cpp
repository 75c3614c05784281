/*
 * Appends one JSON record per line to a file bounded in size, rotating the file before a line
 * would pass the bound. Each append checks the private directory, measures the file, renames it to
 * its ".1" name when needed, and then opens, writes and closes it. No descriptor is held between
 * appends.
 */
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::cloud {

RotatingJsonLinesFile::RotatingJsonLinesFile(std::filesystem::path file, std::uintmax_t maxBytes)
    : file_(std::move(file))
    , maxBytes_(maxBytes)
{
}

void RotatingJsonLinesFile::append(const nlohmann::ordered_json &record)
{
    // A compact one-line dump; text that is not valid UTF-8 is replaced instead of throwing, so
    // the record is still written.
    const std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (!paths::ensurePrivateDir(file_.parent_path(), std::filesystem::perms::owner_all)) {
        throw std::runtime_error("cannot use " + file_.parent_path().string());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    // A missing or empty file is never rotated, so a line larger than the bound is still written.
    // With a bound of 100, a 90-byte file and a 20-byte line, the file rotates first.
    if (!ec && size > 0 && size + line.size() > maxBytes_) {
        std::filesystem::rename(file_, file_.string() + ".1", ec);
        if (ec) {
            throw std::runtime_error("cannot rotate " + file_.string() + ": " + ec.message());
        }
    }
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + file_.string() + ": " + std::strerror(errno));
    }
    const auto written = ::write(fd, line.data(), line.size());
    // errno is read before close, which may change it.
    const int writeError = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(writeError));
    }
}

} // namespace kelvra::cloud
