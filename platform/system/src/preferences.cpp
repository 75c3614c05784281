/*
 * Implements the typed preference stores: an in-memory map and a JSON-file store. The file holds
 * {"version":1,"values":{key:{"type":...,"value":...}}}, built by encode and read back by decode,
 * which drops any entry whose type tag and JSON value disagree. FilePreferences serves reads from
 * its cached map. Each change takes the process mutex and a lock file, re-reads the file, applies
 * the change and rewrites the file atomically; only then does it replace the cache.
 */
#include "kelvra/system/preferences.h"

#include "kelvra/system/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

namespace {

using Json = nlohmann::json;

constexpr int formatVersion = 1;

// For example, setInt("k", 5) stores {"type":"int","value":5}; the tag, not the kind of JSON
// number, keeps an int and a double apart when read back.
Json encode(const Preferences::Value &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return {{"type", "bool"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return {{"type", "int"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, double>) {
                return {{"type", "double"}, {"value", v}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return {{"type", "string"}, {"value", v}};
            } else {
                return {{"type", "stringList"}, {"value", v}};
            }
        },
        value);
}

std::optional<Preferences::Value> decode(const Json &entry)
{
    if (!entry.is_object() || !entry.contains("type") || !entry.contains("value")) {
        return std::nullopt;
    }
    // contains() was checked above; const operator[] needs the key to be present.
    const Json &type = entry["type"];
    const Json &value = entry["value"];
    if (type == "bool" && value.is_boolean()) {
        return Preferences::Value(value.get<bool>());
    }
    if (type == "int" && value.is_number_integer()) {
        return Preferences::Value(value.get<std::int64_t>());
    }
    // Any JSON number is accepted for a double, so an integer such as 3 under type "double" reads
    // back as 3.0; "int" accepts only integers.
    if (type == "double" && value.is_number()) {
        return Preferences::Value(value.get<double>());
    }
    if (type == "string" && value.is_string()) {
        return Preferences::Value(value.get<std::string>());
    }
    if (type == "stringList" && value.is_array()) {
        Preferences::StringList list;
        for (const Json &item : value) {
            // One non-string item discards the whole list entry, not just that item.
            if (!item.is_string()) {
                return std::nullopt;
            }
            list.push_back(item.get<std::string>());
        }
        return Preferences::Value(std::move(list));
    }
    return std::nullopt;
}

std::map<std::string, Preferences::Value> readFile(const std::filesystem::path &file)
{
    std::map<std::string, Preferences::Value> values;
    // A missing or unreadable file, or a link in its place, yields an empty map rather than an
    // error.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return values;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object,
    // so the result is an empty map.
    const Json document = Json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("values") || !document["values"].is_object()) {
        return values;
    }
    for (const auto &[key, entry] : document["values"].items()) {
        // Entries that fail to decode are skipped; the rest of the file still loads.
        if (auto value = decode(entry)) {
            values.emplace(key, std::move(*value));
        }
    }
    return values;
}

bool writeAll(int fd, const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 is treated as failure, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the whole map to a temporary file beside the target and renames it into place, so
// a reader (or a crash) sees either the old file or the new one, never a part of either.
bool writeFileAtomically(const std::filesystem::path &file, const std::map<std::string, Preferences::Value> &values)
{
    Json entries = Json::object();
    for (const auto &[key, value] : values) {
        entries[key] = encode(value);
    }
    const Json document = {{"version", formatVersion}, {"values", entries}};
    const std::string text = document.dump(2) + "\n";

    // The temporary name sits beside the target, so the rename stays within one filesystem and
    // replaces the file in one step.
    std::string tempPath = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fsync before rename keeps the new name from pointing at contents not yet on disk. On any
    // failure the temporary is removed and the old file stays.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tempPath.c_str(), file.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    // Syncs the directory so that the rename itself persists; a failure here is ignored because
    // the new file is already in place.
    const int dirFd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// A blocking exclusive flock held for the object's lifetime; closing the descriptor in the
// destructor releases it.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace

std::optional<Preferences::Value> MemoryPreferences::get(const std::string &key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool MemoryPreferences::set(const std::string &key, Value value)
{
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    // The map always takes the value, so set and remove here always return true.
    return true;
}

bool MemoryPreferences::remove(const std::string &key)
{
    std::lock_guard lock(mutex_);
    values_.erase(key);
    return true;
}

std::vector<std::string> MemoryPreferences::keys() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto &[key, value] : values_) {
        result.push_back(key);
    }
    return result;
}

FilePreferences::FilePreferences(std::filesystem::path dir)
    : dir_(std::move(dir))
    , file_(dir_ / fileName)
{
    // Loaded without the lock file; writers in this code only rename complete files into place, so
    // a partly written file is not read.
    values_ = readFile(file_);
}

std::unique_ptr<FilePreferences> FilePreferences::open(const std::filesystem::path &dir)
{
    if (!paths::ensurePrivateDir(dir)) {
        return nullptr;
    }
    return std::unique_ptr<FilePreferences>(new FilePreferences(dir));
}

std::unique_ptr<FilePreferences> FilePreferences::openDefault()
{
    return open(paths::configDir());
}

std::optional<Preferences::Value> FilePreferences::get(const std::string &key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool FilePreferences::set(const std::string &key, Value value)
{
    return update(key, std::move(value));
}

bool FilePreferences::remove(const std::string &key)
{
    return update(key, std::nullopt);
}

std::vector<std::string> FilePreferences::keys() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto &[key, value] : values_) {
        result.push_back(key);
    }
    return result;
}

void FilePreferences::reload()
{
    std::lock_guard lock(mutex_);
    values_ = readFile(file_);
}

bool FilePreferences::update(const std::string &key, std::optional<Value> value)
{
    std::lock_guard lock(mutex_);
    // The lock is a separate file. The data file is replaced by rename on every write, so a lock
    // on it would sit on an inode that is then gone.
    FileLock fileLock(dir_ / (std::string(fileName) + ".lock"));
    if (!fileLock.held()) {
        return false;
    }
    // Re-reading under the lock merges in keys other processes wrote since the last load, so this
    // change does not erase theirs.
    auto merged = readFile(file_);
    if (value) {
        merged[key] = std::move(*value);
    } else {
        merged.erase(key);
    }
    if (!writeFileAtomically(file_, merged)) {
        return false;
    }
    // The cache changes only after the write succeeds, so a failed set or remove leaves get()
    // returning the earlier value.
    values_ = std::move(merged);
    return true;
}

} // namespace kelvra
