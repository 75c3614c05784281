/*
 * Shared runtime for the tunnel: its logger, hex and UTC timestamp formatting, the process
 * life-cycle state machine, size-capped log files and the debug store. TunnelProcessLifecycle
 * guards one State and a stop flag with a mutex, and notifies a condition variable on every change
 * so waiters re-check. The usual order is beginStart, markThreadEntered, then requestStop and
 * markExited. The file helpers open only regular files owned by the effective user. When a file
 * grows past its cap, it is cut back to its newest bytes, starting at the first whole line.
 * TunnelDebugStore keeps recent lines in memory and appends them to a file in a group container,
 * reading back only the current session's part.
 */
#include "tunnel_runtime.h"

#include "kelvra/system/owned_file.h"
#include "kelvra/system/utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane_vless_linux {

namespace fs = std::filesystem;

const kelvra::log::Logger &tunnelLog()
{
    // A function-local static, built once on first call; its initialisation is thread-safe under
    // C++11 rules.
    static const kelvra::log::Logger logger("com.kelvravpn.app.XrayTunnel", "PacketTunnel");
    return logger;
}

// Each byte becomes two lowercase digits and bytes are separated by single spaces, e.g. {0x05,
// 0x00} gives "05 00". A count of 0 gives "".
std::string hex(const std::uint8_t *bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
    return hex(bytes.data(), bytes.size());
}

std::string isoTimestamp(std::chrono::system_clock::time_point time)
{
    // Converts to UTC with second precision in the form YYYY-MM-DDTHH:MM:SSZ; fractions of a
    // second are dropped.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// --- Life cycle ---------------------------------------------------------------------------

bool TunnelProcessLifecycle::isRunning() const
{
    std::lock_guard lock(mutex_);
    return state_.kind == Kind::running;
}

bool TunnelProcessLifecycle::isStopRequested() const
{
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

TunnelProcessLifecycle::State TunnelProcessLifecycle::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

void TunnelProcessLifecycle::beginStart()
{
    {
        std::lock_guard lock(mutex_);
        // stopRequested_ is cleared so that a stop from the previous run does not make this run's
        // exit count as expected.
        state_ = State {Kind::starting};
        stopRequested_ = false;
    }
    condition_.notify_all();
}

void TunnelProcessLifecycle::markThreadEntered()
{
    {
        std::lock_guard lock(mutex_);
        // Only starting moves to running, stamped with the entry time that waitForStableStartup
        // measures from. A stop or exit that arrived first is left as it is.
        if (state_.kind == Kind::starting) {
            state_ = State {Kind::running, Clock::now()};
        }
    }
    condition_.notify_all();
}

bool TunnelProcessLifecycle::markExited(std::int32_t code)
{
    bool unexpected = false;
    {
        std::lock_guard lock(mutex_);
        state_ = State {Kind::exited, {}, code};
        // The result is true when no stop was requested, meaning the exit was unexpected.
        unexpected = !stopRequested_;
    }
    condition_.notify_all();
    return unexpected;
}

void TunnelProcessLifecycle::requestStop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        // An exited state keeps its exit code instead of becoming stopping.
        if (state_.kind != Kind::exited) {
            state_ = State {Kind::stopping};
        }
    }
    condition_.notify_all();
}

bool TunnelProcessLifecycle::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Returns true if the state is exited by the deadline. The predicate form also covers an exit
    // that happened before the wait and any spurious wakeups.
    return condition_.wait_until(lock, deadline, [this] { return state_.kind == Kind::exited; });
}

TunnelProcessLifecycle::StartupResult TunnelProcessLifecycle::waitForStableStartup(
    std::chrono::milliseconds gracePeriod)
{
    // Running counts as stable only after it has lasted gracePeriod from thread entry. For
    // example, with a 2 s grace and entry at 0.5 s, the result is running at 2.5 s unless an exit
    // arrives first. Starting may last at most gracePeriod from this call. Each wake goes back
    // around the loop.
    const auto startDeadline = Clock::now() + gracePeriod;
    std::unique_lock lock(mutex_);
    for (;;) {
        switch (state_.kind) {
        case Kind::running: {
            const auto stable = state_.since + gracePeriod;
            if (Clock::now() >= stable) {
                return {StartupResult::Kind::running};
            }
            condition_.wait_until(lock, stable);
            break;
        }
        case Kind::exited:
            return {StartupResult::Kind::exited, state_.exitCode};
        case Kind::starting:
            if (Clock::now() >= startDeadline) {
                return {StartupResult::Kind::timedOut};
            }
            condition_.wait_until(lock, startDeadline);
            break;
        case Kind::idle:
        // Idle, or a stop already under way, ends the wait at once as timedOut.
        case Kind::stopping:
            return {StartupResult::Kind::timedOut};
        }
    }
}

// --- Capped files -------------------------------------------------------------------------

namespace {

// Owns one descriptor and closes it once on destruction; -1 means none.
struct Fd {
    int fd = -1;
    explicit Fd(int value)
        : fd(value)
    {
    }
    ~Fd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

[[noreturn]] void fail(const std::string &what, const fs::path &file)
{
    // errno is read when this throws, so it must be called right after the failing system call.
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// Log files live in a container other users may write to: one of them may have put a FIFO or a
// device there under the log's name, or a file of their own that every tunnel would then write
// to. Nothing but a regular file of this process's user is opened, and the open never waits for
// a writer or reader on the other side.
int openRegularFile(const fs::path &file, int flags, mode_t mode = 0)
{
    return kelvra::openOwnedRegularFile(file.c_str(), flags, ::geteuid(), mode);
}

std::string readAt(int fd, std::uint64_t offset, std::uint64_t length, const fs::path &file)
{
    // pread uses absolute offsets and leaves the file position unchanged. EINTR is retried. End of
    // file stops early, and the result is shrunk to the bytes actually read.
    std::string data(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("read", file);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    data.resize(done);
    return data;
}

void writeAll(int fd, std::string_view data, const fs::path &file)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write is treated as failure, so the loop cannot spin forever.
        if (n <= 0) {
            fail("write", file);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::uint64_t sizeOf(int fd, const fs::path &file)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        fail("stat", file);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Cuts the open file back to its newest retainedBytes, from the first whole line, when it is
// past maxFileBytes; returns how many bytes went from its start.
std::uint64_t trimOpenFile(int fd, std::uint64_t maxFileBytes, std::uint64_t retainedBytes, const fs::path &file)
{
    const std::uint64_t size = sizeOf(fd, file);
    if (size <= maxFileBytes) {
        return 0;
    }
    // Needs retainedBytes <= size, which holds when retainedBytes <= maxFileBytes. Example with a
    // cap of 1000, 600 retained and a size of 1200: bytes 600 to 1199 are read. If their first
    // newline ends 20 bytes in, 580 bytes are kept and 620 are returned. With no newline, the
    // whole 600 are kept.
    std::string kept = readAt(fd, size - retainedBytes, retainedBytes, file);
    if (const auto newline = kept.find('\n'); newline != std::string::npos) {
        kept.erase(0, newline + 1);
    }
    std::uint64_t done = 0;
    while (done < kept.size()) {
        // The kept bytes are already in memory, so overwriting from offset 0 cannot clobber what
        // is still to be copied.
        const ssize_t n = ::pwrite(fd, kept.data() + done, kept.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write", file);
        }
        done += static_cast<std::uint64_t>(n);
    }
    // Truncation drops the old bytes left past the rewritten content.
    if (::ftruncate(fd, static_cast<off_t>(kept.size())) != 0) {
        fail("truncate", file);
    }
    ::fsync(fd);
    return size - kept.size();
}

// The last maxLines non-empty lines of the open file's bytes from offset `from` on, reading at
// most maxBytes from its end (a line the read starts inside of is left out); empty when they are
// not valid UTF-8.
std::string tailOfOpenFile(
    int fd, std::uint64_t from, std::uint64_t maxBytes, std::size_t maxLines, const fs::path &file)
{
    const std::uint64_t size = sizeOf(fd, file);
    if (from >= size) {
        return {};
    }
    // Example: a size of 100000, from 0 and maxBytes 65536 start the read at 34464, and the
    // partial first line is then dropped. A from at or past the end gives empty.
    const bool startedMidFile = size - from > maxBytes;
    const std::uint64_t start = startedMidFile ? size - maxBytes : from;
    std::string data = readAt(fd, start, size - start, file);
    if (startedMidFile) {
        if (const auto newline = data.find('\n'); newline != std::string::npos) {
            data.erase(0, newline + 1);
        }
    }
    // Invalid UTF-8 anywhere in the read span makes the whole result empty.
    if (!kelvra::utf8::isValid(data)) {
        return {};
    }
    std::vector<std::string_view> lines;
    std::string_view rest(data);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view piece = rest.substr(0, newline);
        // Empty lines are skipped, so runs of newlines add nothing and do not count toward
        // maxLines.
        if (!piece.empty()) {
            lines.push_back(piece);
        }
        if (newline == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(newline + 1);
    }
    // Only the last maxLines lines are kept, joined with '\n' and with no trailing newline.
    const std::size_t first = lines.size() > maxLines ? lines.size() - maxLines : 0;
    std::string result;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) {
            result += '\n';
        }
        result += lines[i];
    }
    return result;
}

} // namespace

namespace TunnelFileLog {

bool usable(const fs::path &file)
{
    struct stat st { };
    // lstat does not follow a symlink at the path. A missing file counts as usable because it will
    // be created; any other lstat error means not usable.
    if (::lstat(file.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void append(std::string_view line, const fs::path &file, std::uint64_t maxFileBytes, std::uint64_t retainedBytes)
{
    // Creating the parent directories throws on failure.
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path());
    }
    std::uint64_t size = 0;
    {
        // The descriptor is closed at the end of this block, before trimming reopens the file, and
        // trimming happens only when the size after the write is past the cap.
        Fd fd(openRegularFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600));
        if (fd.fd < 0) {
            fail("open", file);
        }
        std::string data(line);
        data += '\n';
        writeAll(fd.fd, data, file);
        size = sizeOf(fd.fd, file);
    }
    if (size > maxFileBytes) {
        trimIfNeeded(file, maxFileBytes, retainedBytes);
    }
}

void trimIfNeeded(const fs::path &file, std::uint64_t maxFileBytes, std::uint64_t retainedBytes)
{
    Fd fd(openRegularFile(file, O_RDWR));
    if (fd.fd < 0) {
        // A missing file has nothing to trim.
        if (errno == ENOENT) {
            return;
        }
        fail("open", file);
    }
    (void)trimOpenFile(fd.fd, maxFileBytes, retainedBytes, file);
}

std::string tail(const fs::path &file, std::uint64_t maxBytes, std::size_t maxLines)
{
    Fd fd(openRegularFile(file, O_RDONLY));
    if (fd.fd < 0) {
        // A missing file gives an empty tail; other open failures throw.
        if (errno == ENOENT) {
            return {};
        }
        fail("open", file);
    }
    return tailOfOpenFile(fd.fd, 0, maxBytes, maxLines, file);
}

} // namespace TunnelFileLog

// --- Debug store --------------------------------------------------------------------------

std::optional<fs::path> applicationGroupContainer(const fs::path &containersRoot, const std::string &group)
{
    // Rejects group names that could point outside containersRoot: empty, containing '/', "." or
    // "..".
    if (group.empty() || group.find('/') != std::string::npos || group == "." || group == "..") {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path directory = containersRoot / group;
    // symlink_status keeps a symlink under the group's name from being accepted as its directory.
    // An error makes the status not a directory, so the result is nullopt.
    if (!fs::is_directory(fs::symlink_status(directory, error))) {
        return std::nullopt;
    }
    return directory;
}

TunnelDebugStore &TunnelDebugStore::shared()
{
    // The heap instance is never destroyed, so it stays usable during static destruction. It
    // starts with an empty lookup, so configure finds no file until setContainerLookup is called.
    static TunnelDebugStore *store = new TunnelDebugStore({});
    return *store;
}

TunnelDebugStore::TunnelDebugStore(ContainerLookup lookup, WallClock clock)
    : lookup_(std::move(lookup))
    , clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); }))
{
}

void TunnelDebugStore::setContainerLookup(ContainerLookup lookup)
{
    std::lock_guard lock(mutex_);
    lookup_ = std::move(lookup);
}

void TunnelDebugStore::configure(const std::optional<std::string> &groupIdentifier)
{
    std::lock_guard lock(mutex_);
    // Path, file and session start are all reset first, so a failed configure leaves the store
    // memory-only.
    fileURL_.reset();
    file_.reset();
    sessionStart_ = 0;
    if (groupIdentifier && !groupIdentifier->empty() && lookup_) {
        if (auto directory = lookup_(*groupIdentifier)) {
            fileURL_ = *directory / debugLogFileName;
        }
    }
    if (!fileURL_) {
        return;
    }
    // Opened once: what is there already is an earlier session's, and what another process
    // writes under the name later (an earlier session's extension still ending, when the file
    // was renewed in between) goes to its own file.
    file_.reset(openRegularFile(*fileURL_, O_RDWR | O_CREAT, 0600));
    if (file_.valid()) {
        try {
            // The session starts at the file's current size, so snapshot shows only this session's
            // lines. If the size cannot be read, the file is dropped.
            sessionStart_ = sizeOf(file_.get(), *fileURL_);
        } catch (const std::exception &) {
            file_.reset();
        }
    }
}

void TunnelDebugStore::append(std::string_view message)
{
    std::lock_guard lock(mutex_);
    std::string entry = isoTimestamp(clock_()) + " " + std::string(message);
    lines_.push_back(entry);
    // The memory copy is capped at maxLines_, with the oldest entries dropped first.
    if (lines_.size() > maxLines_) {
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - maxLines_));
    }
    if (!file_.valid()) {
        return;
    }
    try {
        // Every write of the file is made under the lock, at its end.
        entry += '\n';
        // The end is read with fstat before each write, and pwrite at that offset places the entry
        // after anything already in the file.
        const std::uint64_t end = sizeOf(file_.get(), *fileURL_);
        std::uint64_t done = 0;
        while (done < entry.size()) {
            const ssize_t n
                = ::pwrite(file_.get(), entry.data() + done, entry.size() - done, static_cast<off_t>(end + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail("write", *fileURL_);
            }
            done += static_cast<std::uint64_t>(n);
        }
        const std::uint64_t cut = trimOpenFile(file_.get(), debugLogCap, debugLogRetained, *fileURL_);
        // The session start shifts back by the bytes trimmed: a start of 5000 with a cut of 3000
        // becomes 2000. With a cut of 6000 it becomes 0, because this session's earliest lines
        // were trimmed away.
        sessionStart_ = sessionStart_ > cut ? sessionStart_ - cut : 0;
    } catch (const std::exception &) {
        // The entry stays in memory.
    }
}

std::string TunnelDebugStore::snapshot()
{
    std::lock_guard lock(mutex_);
    if (file_.valid()) {
        try {
            // Reads this session's tail: at most 65536 bytes and 200 lines. It falls back to the
            // memory lines when there is no file, the read throws, or the tail is empty (nothing
            // written yet, or invalid UTF-8).
            std::string tail = tailOfOpenFile(file_.get(), sessionStart_, 65536, 200, *fileURL_);
            if (!tail.empty()) {
                return tail;
            }
        } catch (const std::exception &) {
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += lines_[i];
    }
    return joined;
}

std::optional<fs::path> TunnelDebugStore::fileURL()
{
    std::lock_guard lock(mutex_);
    return fileURL_;
}

void TunnelDebugStore::withLock(const std::function<void(const std::optional<fs::path> &)> &work)
{
    std::lock_guard lock(mutex_);
    // work runs while the store's mutex is held, so no append, configure or snapshot can
    // interleave with it.
    work(fileURL_);
}

} // namespace morvane_vless_linux
