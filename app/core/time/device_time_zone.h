#pragma once

// The device's time-zone name for the backend calls ("Area/City"), remembered across launches.

#include "kelvra/system/preferences.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app {

// The system's zone name: $TZ (without a leading ':'), else the zone that /etc/localtime links
// to. Empty when neither names one.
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
