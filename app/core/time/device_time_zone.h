#pragma once

// The device's time-zone name for the backend calls ("Area/City"), remembered across launches.

#include "kelvra/system/preferences.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app {

// Where the system keeps its zone data and its own zone setting.
struct TimeZoneFiles {
    std::vector<std::filesystem::path> zoneinfoDirs {
        "/usr/share/zoneinfo", "/usr/lib/zoneinfo", "/usr/share/lib/zoneinfo"};
    std::filesystem::path localtime = "/etc/localtime";
    std::filesystem::path timezone = "/etc/timezone";
};

// The IANA name of the zone that `tz` (the value of $TZ) selects, or the system's own setting
// when `tz` is absent or empty. A name is a file of the zone data named relative to its
// directory: "Europe/Berlin", ":Europe/Berlin", a path under a zoneinfo directory, or a link
// (":/etc/localtime") that leads there; /etc/timezone stands in when /etc/localtime does not
// lead to one. Empty for anything else, such as a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3").
std::string timeZoneName(const std::optional<std::string> &tz, const TimeZoneFiles &files);

// The same for this process's $TZ and the system's files.
std::string systemTimeZoneName();

class DeviceTimeZone {
public:
    using Reader = std::function<std::string()>;

    DeviceTimeZone(std::shared_ptr<Preferences> preferences, Reader reader);

    // The name known in this run, else the stored one, else "".
    std::string value() const;
    // Reads the system's name; only names with "/" are taken and stored.
    QCoro::Task<std::string> refresh();

private:
    std::shared_ptr<Preferences> preferences_;
    Reader reader_;
    std::optional<std::string> known_;
};

} // namespace kelvra::app
