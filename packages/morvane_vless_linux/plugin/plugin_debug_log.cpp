#include "plugin_debug_log.h"

#include "kelvra/deployment_settings.h"
#include "kelvra/system/owned_file.h"
#include "kelvra/system/unique_fd.h"
#include "kelvra/system/utf8.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace morvane_vless_linux {

namespace {

using kelvra::UniqueFd;

// The container is shared with the other members of the group: only regular files of a given owner
// are opened there. The host's own debug file is this user's, and readable by nobody else.
int openOwnPrivateFile(const std::filesystem::path &path, int flags)
{
    UniqueFd fd(kelvra::openOwnedRegularFile(path.c_str(), flags, ::geteuid()));
    struct stat info { };
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return -1;
    }
    return fd.release();
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> readFrom(int fd, off_t offset)
{
    if (::lseek(fd, offset, SEEK_SET) < 0) {
        return std::nullopt;
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// Whether a line begins with an entry's time stamp ("2026-12-14T18:48:23Z ").
bool startsWithTimestamp(std::string_view line)
{
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < form.size()) {
        return false;
    }
    for (std::size_t index = 0; index < form.size(); ++index) {
        const char expected = form[index];
        const char actual = line[index];
        if (expected == 'd' ? (actual < '0' || actual > '9') : actual != expected) {
            return false;
        }
    }
    return true;
}

// The kept tail from its first whole entry: the cut line is dropped, and so are the continuation
// lines of an entry whose first line was cut off.
std::string_view fromFirstWholeEntry(std::string_view kept)
{
    const auto firstBreak = kept.find('\n');
    if (firstBreak == std::string_view::npos) {
        return kept;
    }
    std::string_view rest = kept.substr(firstBreak + 1);
    for (std::string_view line = rest; !line.empty();) {
        if (startsWithTimestamp(line)) {
            return line;
        }
        const auto lineEnd = line.find('\n');
        line = lineEnd == std::string_view::npos ? std::string_view() : line.substr(lineEnd + 1);
    }
    return rest;
}

// Cuts the file back to its header and the newest entries of the last retained bytes. The
// descriptor is not in append mode, so the rewrite lands at the start of the file.
void trimIfNeeded(int fd, std::uintmax_t maxBytes, std::uintmax_t retained)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) <= maxBytes) {
        return;
    }
    auto kept = readFrom(fd, static_cast<off_t>(static_cast<std::uintmax_t>(info.st_size) - retained));
    if (!kept) {
        return;
    }
    const std::string content = std::string(PluginDebugStore::header) + "\n" + std::string(fromFirstWholeEntry(*kept));
    if (::lseek(fd, 0, SEEK_SET) < 0 || !writeAll(fd, content)) {
        return;
    }
    [[maybe_unused]] auto ignored = ::ftruncate(fd, static_cast<off_t>(content.size()));
}

// The name the host's debug file takes when another member's file holds the usual one.
std::filesystem::path perUserFile(const std::filesystem::path &file)
{
    auto name = file.stem();
    name += "." + std::to_string(::geteuid());
    name += file.extension();
    return file.parent_path() / name;
}

// Starts the file afresh with only the header: written to a new file of this user's, mode 0600,
// beside it, then renamed over it. In the sticky container nothing can be renamed over another
// member's file, so when a member holds the usual name the file takes this user's own name. The
// file in use, or nothing when neither name could be taken.
std::optional<std::filesystem::path> writeHeader(const std::filesystem::path &file)
{
    std::string temporary = file.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    const std::string content = std::string(PluginDebugStore::header) + "\n";
    if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), content)) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    for (const auto &target : {file, perUserFile(file)}) {
        if (::rename(temporary.c_str(), target.c_str()) == 0) {
            return target;
        }
    }
    ::unlink(temporary.c_str());
    return std::nullopt;
}

} // namespace

const kelvra::log::Logger &pluginLog()
{
    static const kelvra::log::Logger logger("com.kelvravpn.app", "MorvaneVlessPlugin");
    return logger;
}

std::string isoTimestamp(kelvra::Clock::WallTime time)
{
    const std::time_t seconds
        = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

PluginDebugStore::PluginDebugStore(const kelvra::Clock &clock)
    : clock_(clock)
{
}

PluginDebugStore &PluginDebugStore::shared()
{
    static PluginDebugStore store;
    return store;
}

std::uint64_t PluginDebugStore::beginConfigure()
{
    const std::lock_guard lock(mutex_);
    pending_ = true;
    pendingEntries_.clear();
    file_.reset();
    return ++generation_;
}

void PluginDebugStore::finishConfigure(std::uint64_t generation, const std::optional<std::filesystem::path> &container)
{
    const std::lock_guard lock(mutex_);
    if (generation != generation_) {
        return; // a later configuration replaced this one
    }
    pending_ = false;
    auto entries = std::move(pendingEntries_);
    pendingEntries_.clear();
    if (!container || container->empty()) {
        file_.reset();
        return;
    }
    file_ = writeHeader(*container / fileName).value_or(*container / fileName);
    for (const auto &entry : entries) {
        writeEntry(entry);
    }
}

void PluginDebugStore::append(std::string_view message)
{
    std::string entry = isoTimestamp(clock_.wallNow()) + " " + std::string(message);
    const std::lock_guard lock(mutex_);
    if (pending_) {
        if (pendingEntries_.size() < maxPendingLines) {
            pendingEntries_.push_back(std::move(entry));
        }
        return;
    }
    if (file_) {
        writeEntry(entry);
    }
}

std::optional<std::filesystem::path> PluginDebugStore::filePath() const
{
    const std::lock_guard lock(mutex_);
    return file_;
}

void PluginDebugStore::writeEntry(const std::string &entry)
{
    // Appends only to a file that exists; a vanished file stays gone until the next configuration.
    UniqueFd fd(openOwnPrivateFile(*file_, O_RDWR));
    if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_END) < 0) {
        return;
    }
    if (!writeAll(fd.get(), entry + "\n")) {
        return;
    }
    trimIfNeeded(fd.get(), maxFileBytes, retainedBytes);
}

void pluginDebug(std::string_view message)
{
    PluginDebugStore::shared().append(message);
    pluginLog().info(message);
}

std::optional<LogTail> boundedSharedLogTail(
    const std::filesystem::path &file, std::uint64_t maxBytes, std::size_t maxLines, uid_t owner)
{
    UniqueFd fd(kelvra::openOwnedRegularFile(file.c_str(), O_RDONLY, owner));
    if (!fd.valid()) {
        return std::nullopt;
    }
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(end);
    auto data = readFrom(fd.get(), size < maxBytes ? 0 : static_cast<off_t>(size - maxBytes));
    if (!data) {
        return std::nullopt;
    }
    if (size > maxBytes) {
        if (auto firstBreak = data->find('\n'); firstBreak != std::string::npos) {
            data->erase(0, firstBreak + 1);
        }
    }
    if (!kelvra::utf8::isValid(*data)) {
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    std::string_view rest(*data);
    while (!rest.empty()) {
        const auto lineEnd = rest.find('\n');
        const auto line = rest.substr(0, lineEnd);
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (lineEnd == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(lineEnd + 1);
    }
    if (lines.empty()) {
        return std::nullopt;
    }
    const std::size_t first = lines.size() > maxLines ? lines.size() - maxLines : 0;
    std::string text;
    for (std::size_t index = first; index < lines.size(); ++index) {
        if (!text.empty()) {
            text += '\n';
        }
        text += lines[index];
    }
    return LogTail {std::move(text), size};
}

std::optional<uid_t> extensionUserId()
{
    const std::string name(kelvra::deployment::extensionUser);
    passwd entry {};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

std::optional<std::string> readSharedDebugLog(
    const std::optional<std::filesystem::path> &container, std::optional<uid_t> extensionUid)
{
    if (!container || container->empty() || !extensionUid) {
        return std::nullopt;
    }
    constexpr std::uint64_t maxBytes = 65536;
    std::vector<std::string> parts;
    if (auto tunnel
        = boundedSharedLogTail(*container / "morvane_vless_tunnel_debug.log", maxBytes, 200, *extensionUid)) {
        parts.push_back(std::move(tunnel->text));
    }
    if (auto forwarder = boundedSharedLogTail(*container / "fwd-socks5-tunnel.log", maxBytes, 160, *extensionUid)) {
        parts.push_back(
            "--- FWD persisted log tail bytes=" + std::to_string(forwarder->fileSize) + " ---\n" + forwarder->text);
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string joined = parts[0];
    for (std::size_t index = 1; index < parts.size(); ++index) {
        joined += "\n" + parts[index];
    }
    return joined;
}

} // namespace morvane_vless_linux
