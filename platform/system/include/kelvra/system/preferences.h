#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvra {

// The UI layer's typed key-value preferences. A value keeps its type: a key written as an
// integer is not read back as a double or a bool. Setters return false when the value could
// not be stored; the earlier value then stays as it was.
class Preferences {
public:
    using StringList = std::vector<std::string>;
    using Value = std::variant<bool, std::int64_t, double, std::string, StringList>;

    virtual ~Preferences() = default;

    virtual std::optional<Value> get(const std::string &key) const = 0;
    virtual bool set(const std::string &key, Value value) = 0;
    virtual bool remove(const std::string &key) = 0;
    virtual std::vector<std::string> keys() const = 0;

    std::optional<bool> getBool(const std::string &key) const { return getAs<bool>(key); }
    std::optional<std::int64_t> getInt(const std::string &key) const { return getAs<std::int64_t>(key); }
    std::optional<double> getDouble(const std::string &key) const { return getAs<double>(key); }
    std::optional<std::string> getString(const std::string &key) const { return getAs<std::string>(key); }
    std::optional<StringList> getStringList(const std::string &key) const { return getAs<StringList>(key); }

    bool setBool(const std::string &key, bool value) { return set(key, Value(value)); }
    bool setInt(const std::string &key, std::int64_t value) { return set(key, Value(value)); }
    bool setDouble(const std::string &key, double value) { return set(key, Value(value)); }
    bool setString(const std::string &key, std::string value) { return set(key, Value(std::move(value))); }
    bool setStringList(const std::string &key, StringList value) { return set(key, Value(std::move(value))); }
    bool containsKey(const std::string &key) const { return get(key).has_value(); }

private:
    template <typename T> std::optional<T> getAs(const std::string &key) const
    {
        auto value = get(key);
        if (!value || !std::holds_alternative<T>(*value)) {
            return std::nullopt;
        }
        return std::get<T>(*value);
    }
};

// Preferences kept in memory only (tests, and a fallback when no file can be written).
class MemoryPreferences final : public Preferences {
public:
    std::optional<Value> get(const std::string &key) const override;
    bool set(const std::string &key, Value value) override;
    bool remove(const std::string &key) override;
    std::vector<std::string> keys() const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
};

// Preferences in one JSON file (0600) inside a private directory (0700). Every change is
// written to a temporary file, synced and renamed over the old one, under an advisory lock,
// after re-reading what another process may have written meanwhile.
class FilePreferences final : public Preferences {
public:
    static constexpr const char *fileName = "preferences.json";

    // Opens (or creates) the store in dir; nullptr when the directory cannot be made private.
    static std::unique_ptr<FilePreferences> open(const std::filesystem::path &dir);
    // The store under paths::configDir().
    static std::unique_ptr<FilePreferences> openDefault();

    std::optional<Value> get(const std::string &key) const override;
    bool set(const std::string &key, Value value) override;
    bool remove(const std::string &key) override;
    std::vector<std::string> keys() const override;

    // Re-reads the file (another process may have written it).
    void reload();

    const std::filesystem::path &file() const { return file_; }

private:
    explicit FilePreferences(std::filesystem::path dir);
    bool update(const std::string &key, std::optional<Value> value);

    std::filesystem::path dir_;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value> values_;
};

} // namespace kelvra
