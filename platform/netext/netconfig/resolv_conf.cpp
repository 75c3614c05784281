#include "resolv_conf.h"

#include "file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// How the file at path stands; a regular file is read through a descriptor, handed to `file`
// when one is given.
int capture(const std::filesystem::path &path, ResolvConfBackup &backup, UniqueFd *file)
{
    backup = ResolvConfBackup {};
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        return errno;
    }
    backup.existed = true;
    backup.mode = status.st_mode & 07777;
    if (S_ISLNK(status.st_mode)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        if (error) {
            return error.value();
        }
        backup.symlinkTarget = target.string();
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        return EINVAL;
    }
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid()) {
        return errno;
    }
    if (::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return EINVAL; // replaced since the look
    }
    backup.mode = status.st_mode & 07777;
    backup.owner = status.st_uid;
    backup.group = status.st_gid;
    if (const int error = readOpenFile(opened.get(), backup.content)) {
        return error;
    }
    if (file != nullptr) {
        *file = std::move(opened);
    }
    return 0;
}

} // namespace

int captureResolvConf(const std::filesystem::path &path, ResolvConfBackup &backup)
{
    return capture(path, backup, nullptr);
}

bool resolvConfUsesResolvedStub(const std::filesystem::path &path)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        words >> keyword >> address;
        if (keyword == "nameserver" && (address == "127.0.0.53" || address == "127.0.0.54")) {
            return true;
        }
    }
    return false;
}

std::string renderResolvConf(const PlannedDns &dns)
{
    std::string text = "# Written by netextd while the tunnel is up; the previous file returns when it stops.\n";
    for (const auto server : dns.servers) {
        text += "nameserver " + formatIpv4(server) + "\n";
    }
    return text;
}

int writeResolvConf(const std::filesystem::path &path, const std::string &content)
{
    return writeFileAtomically(path, content, 0644);
}

std::filesystem::path displacedResolvConfPath(const std::filesystem::path &path)
{
    return path.parent_path() / ("." + path.filename().string() + ".netextd-displaced");
}

int putResolvConfBack(
    const std::filesystem::path &path, const std::string &content, ResolvConfBackup &displaced, UniqueFd *displacedFile)
{
    displaced = ResolvConfBackup {};
    if (displacedFile != nullptr) {
        displacedFile->reset();
    }
    const std::filesystem::path aside = displacedResolvConfPath(path);
    bool exchanged = false;
    if (const int error = exchangeFileAtomically(path, content, 0644, aside, exchanged)) {
        return error;
    }
    if (!exchanged) {
        return 0;
    }
    // What it displaced stays beside it until the caller has kept what it holds.
    return capture(aside, displaced, displacedFile);
}

void forgetDisplacedResolvConf(const std::filesystem::path &path)
{
    const std::filesystem::path aside = displacedResolvConfPath(path);
    if (::unlink(aside.c_str()) == 0) {
        syncDirectoryOf(aside);
    }
}

bool isWrittenResolvConf(const std::filesystem::path &path, const std::string &written)
{
    struct stat status { };
    std::string current;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0644
        && status.st_uid == ::geteuid() && readFile(path, current) == 0 && current == written;
}

namespace {

// A file a put-back displaced and no run has kept yet (the run ended first): the network's version
// newer than any recorded one. Our own new file, left there before it could trade places, is not.
bool isUnkeptDisplacedFile(const std::filesystem::path &aside, const std::string &written)
{
    struct stat status { };
    if (::lstat(aside.c_str(), &status) != 0) {
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        return true;
    }
    std::string content;
    return S_ISREG(status.st_mode) && readFile(aside, content) == 0 && content != written;
}

} // namespace

int restoreResolvConf(
    const std::filesystem::path &path, const ResolvConfBackup &backup, const std::string &written, bool &changedSince)
{
    changedSince = false;
    const std::filesystem::path aside = displacedResolvConfPath(path);
    std::string current;
    const int readError = readFile(path, current);
    if (readError == ENOENT || readError == ELOOP || (readError == 0 && current != written)) {
        // Gone, a link again, or rewritten: someone else owns the file now, and a displaced
        // version is older than theirs.
        changedSince = true;
        forgetDisplacedResolvConf(path);
        return 0;
    }
    if (readError != 0) {
        return readError;
    }
    if (isUnkeptDisplacedFile(aside, written)) {
        // The file itself goes back, as it was, with its mode and owner.
        if (::rename(aside.c_str(), path.c_str()) == 0) {
            return syncDirectoryOf(path);
        }
    }
    forgetDisplacedResolvConf(path);
    if (!backup.existed) {
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    if (backup.symlinkTarget) {
        return replaceWithSymlink(path, *backup.symlinkTarget);
    }
    // A recorded mode can only take permissions away from resolv.conf's usual 0644: never a
    // set-id bit, execution or writing for others, whatever a state file says.
    if (backup.owner && backup.group) {
        const FileOwner owner {*backup.owner, *backup.group};
        return writeFileAtomically(path, backup.content, backup.mode & 0644, &owner);
    }
    return writeFileAtomically(path, backup.content, backup.mode & 0644);
}

} // namespace kelvra::netext
