#include "core/time/device_time_zone.h"

#include "core/preference_keys.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvra::app {

namespace {

namespace fs = std::filesystem;

// A zone name as the zone data spells it: components of letters, digits, '.', '_', '+' and '-',
// each beginning with a letter, separated by single slashes ("America/Argentina/Buenos_Aires",
// "Etc/GMT+3"). This keeps out POSIX rules, "..", and absolute paths.
bool isZoneNameSyntax(const std::string &name)
{
    if (name.empty() || name.size() > 255) {
        return false;
    }
    bool componentStart = true;
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (c == '/') {
            if (componentStart) {
                return false; // an empty component
            }
            componentStart = true;
            continue;
        }
        if (componentStart ? !letter : !(letter || digit || c == '.' || c == '_' || c == '+' || c == '-')) {
            return false;
        }
        componentStart = false;
    }
    return !componentStart;
}

// The zone data's "posix/" and "right/" trees hold the same zones under the same names.
std::string withoutVariantTree(std::string name)
{
    for (const std::string tree : {"posix/", "right/"}) {
        if (name.rfind(tree, 0) == 0) {
            return name.substr(tree.size());
        }
    }
    return name;
}

std::optional<std::string> zoneName(const std::string &candidate, const TimeZoneFiles &files)
{
    const std::string name = withoutVariantTree(candidate);
    if (!isZoneNameSyntax(name)) {
        return std::nullopt;
    }
    for (const auto &dir : files.zoneinfoDirs) {
        std::error_code ec;
        if (fs::is_regular_file(dir / name, ec)) {
            return name;
        }
    }
    return std::nullopt;
}

// The path's name relative to a zoneinfo directory, when it lies in one.
std::optional<std::string> nameUnderZoneDir(const fs::path &path, const TimeZoneFiles &files)
{
    for (const auto &dir : files.zoneinfoDirs) {
        const fs::path relative = path.lexically_relative(dir.lexically_normal());
        if (relative.empty() || relative == "." || *relative.begin() == "..") {
            continue;
        }
        if (auto name = zoneName(relative.generic_string(), files)) {
            return name;
        }
    }
    return std::nullopt;
}

// Follows the path and the links it leads through, and takes the first that names a zone.
std::optional<std::string> nameOfZoneFile(const fs::path &path, const TimeZoneFiles &files)
{
    constexpr int maxLinks = 16;
    fs::path current = path.lexically_normal();
    for (int hop = 0; hop <= maxLinks; ++hop) {
        if (auto name = nameUnderZoneDir(current, files)) {
            return name;
        }
        std::error_code ec;
        if (!fs::is_symlink(current, ec)) {
            return std::nullopt;
        }
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) {
            return std::nullopt;
        }
        current = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
    }
    return std::nullopt;
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// /etc/localtime, else the name written in /etc/timezone.
std::string systemSetting(const TimeZoneFiles &files)
{
    if (auto name = nameOfZoneFile(files.localtime, files)) {
        return *name;
    }
    std::ifstream in(files.timezone);
    std::string line;
    if (!std::getline(in, line)) {
        return {};
    }
    return zoneName(trim(line), files).value_or("");
}

} // namespace

std::string timeZoneName(const std::optional<std::string> &tz, const TimeZoneFiles &files)
{
    if (!tz || tz->empty()) {
        return systemSetting(files);
    }
    const std::string spec = tz->front() == ':' ? tz->substr(1) : *tz;
    if (spec.empty()) {
        return systemSetting(files);
    }
    if (spec.front() != '/') {
        return zoneName(spec, files).value_or("");
    }
    const fs::path path = fs::path(spec).lexically_normal();
    if (path == files.localtime.lexically_normal()) {
        return systemSetting(files);
    }
    return nameOfZoneFile(path, files).value_or("");
}

std::string systemTimeZoneName()
{
    const char *tz = std::getenv("TZ");
    return timeZoneName(tz ? std::optional<std::string>(tz) : std::nullopt, TimeZoneFiles {});
}

DeviceTimeZone::DeviceTimeZone(std::shared_ptr<Preferences> preferences, Reader reader)
    : preferences_(std::move(preferences))
    , reader_(std::move(reader))
{
}

std::string DeviceTimeZone::value() const
{
    if (known_) {
        return *known_;
    }
    return preferences_->getString(preference_keys::deviceTimeZone).value_or("");
}

QCoro::Task<std::string> DeviceTimeZone::refresh()
{
    try {
        const std::string name = trim(reader_ ? reader_() : std::string());
        if (!name.empty() && name.find('/') != std::string::npos) {
            if (name != known_) {
                known_ = name;
                preferences_->setString(preference_keys::deviceTimeZone, name);
            }
            co_return name;
        }
    } catch (...) {
        // A failing reader keeps the known or stored name.
    }
    co_return value();
}

} // namespace kelvra::app
