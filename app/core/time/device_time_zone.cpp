#include "core/time/device_time_zone.h"

#include "core/preference_keys.h"

#include <cstdlib>
#include <filesystem>

namespace kelvra::app {

namespace {

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

std::string systemTimeZoneName()
{
    if (const char *tz = std::getenv("TZ"); tz && *tz) {
        std::string name = tz;
        return name.front() == ':' ? name.substr(1) : name;
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (ec) {
        return {};
    }
    const std::string path = target.string();
    const std::string marker = "zoneinfo/";
    const auto at = path.rfind(marker);
    return at == std::string::npos ? std::string() : path.substr(at + marker.size());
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
