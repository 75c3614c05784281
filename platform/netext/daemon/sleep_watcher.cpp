/*
 * Opens a system-bus connection, subscribes to logind's PrepareForSleep signal and drains the
 * connection from the event loop, passing the signal's boolean to onSleep_.
 */
#include "sleep_watcher.h"

#include <systemd/sd-bus.h>

namespace kelvra::netext {

struct SleepWatcher::Bus {
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    ~Bus()
    {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

// userdata is the address of the watcher's onSleep_, so the watcher must stay at one address while
// subscribed. A message whose boolean cannot be read is ignored.
int onPrepareForSleep(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
        (*static_cast<std::function<void(bool)> *>(userdata))(sleeping != 0);
    }
    return 0;
}

} // namespace

SleepWatcher::SleepWatcher(EventLoop &loop, std::function<void(bool)> onSleep)
    : loop_(loop)
    , onSleep_(std::move(onSleep))
{
}

// Unwatches the descriptor before bus_ is destroyed, so the loop never runs the handler on a freed
// connection.
SleepWatcher::~SleepWatcher()
{
    if (bus_) {
        loop_.unwatch(sd_bus_get_fd(bus_->bus));
    }
}

bool SleepWatcher::start()
{
    // On either failure below, this unique_ptr frees the partly set-up connection.
    auto bus = std::make_unique<Bus>();
    if (sd_bus_open_system(&bus->bus) < 0) {
        return false;
    }
    if (sd_bus_match_signal(bus->bus, &bus->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, &onSleep_)
        < 0) {
        return false;
    }
    sd_bus *raw = bus->bus;
    bus_ = std::move(bus);
    loop_.watch(sd_bus_get_fd(raw), [raw] {
        while (sd_bus_process(raw, nullptr) > 0) { }
    });
    // Processes messages already queued before the watch was added.
    while (sd_bus_process(raw, nullptr) > 0) { }
    return true;
}

} // namespace kelvra::netext
