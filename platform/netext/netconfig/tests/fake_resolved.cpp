#include "fake_resolved.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kelvra::testing {

namespace {

// Recovers the object that start() passed as userdata to sd_bus_add_object_vtable.
FakeResolved *self(void *data)
{
    return static_cast<FakeResolved *>(data);
}

// The call is recorded before the refusal check, so a refused call still shows up in calls().
int answer(
    sd_bus_message *message, FakeResolved *fake, const char *method, const std::string &call, sd_bus_error *error)
{
    fake->record(call);
    if (fake->failing(method)) {
        return sd_bus_error_set(error, "org.freedesktop.resolve1.LinkBusy", "refused by the test");
    }
    return sd_bus_reply_method_return(message, nullptr);
}

int setLinkDns(sd_bus_message *message, void *data, sd_bus_error *error)
{
    int index = 0;
    sd_bus_message_read(message, "i", &index);
    std::string call = "SetLinkDNS " + std::to_string(index);
    sd_bus_message_enter_container(message, 'a', "(iay)");
    // Each array element is an (iay) struct; entering returns 0 once the array is used up, which
    // ends the loop.
    while (sd_bus_message_enter_container(message, 'r', "iay") > 0) {
        int family = 0;
        const void *bytes = nullptr;
        size_t size = 0;
        sd_bus_message_read(message, "i", &family);
        sd_bus_message_read_array(message, 'y', &bytes, &size);
        // Sized for the longest IPv6 text so either family fits; zero-filled so a failed
        // conversion appends empty text.
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, bytes, text, sizeof(text));
        call += std::string(" ") + text;
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    return answer(message, self(data), "SetLinkDNS", call, error);
}

int setLinkDomains(sd_bus_message *message, void *data, sd_bus_error *error)
{
    int index = 0;
    sd_bus_message_read(message, "i", &index);
    std::string call = "SetLinkDomains " + std::to_string(index);
    sd_bus_message_enter_container(message, 'a', "(sb)");
    const char *domain = nullptr;
    int routingOnly = 0;
    // A routing-only domain gets a leading "~", so the pair (".", true) is recorded as "~.".
    while (sd_bus_message_read(message, "(sb)", &domain, &routingOnly) > 0) {
        call += std::string(" ") + (routingOnly ? "~" : "") + domain;
    }
    sd_bus_message_exit_container(message);
    return answer(message, self(data), "SetLinkDomains", call, error);
}

int setLinkDefaultRoute(sd_bus_message *message, void *data, sd_bus_error *error)
{
    int index = 0;
    int enabled = 0;
    // Index and boolean are read together as the "ib" signature gives them; an sd-bus boolean is
    // read into an int.
    sd_bus_message_read(message, "ib", &index, &enabled);
    return answer(message, self(data), "SetLinkDefaultRoute",
        "SetLinkDefaultRoute " + std::to_string(index) + (enabled ? " true" : " false"), error);
}

int revertLink(sd_bus_message *message, void *data, sd_bus_error *error)
{
    int index = 0;
    sd_bus_message_read(message, "i", &index);
    return answer(message, self(data), "RevertLink", "RevertLink " + std::to_string(index), error);
}

// The signatures here must match what each handler reads; all replies are empty.
const sd_bus_vtable managerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

FakeResolved::FakeResolved() = default;

// The stop flag is set first so serve() leaves within one 50 ms wait. The join comes before
// closing the bus so the thread never touches a freed bus. The daemon is killed and reaped last.
FakeResolved::~FakeResolved()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

bool FakeResolved::start(bool claimName)
{
    // The daemon prints its bus address as one line on stdout (--print-address=1), which the child
    // points at this pipe.
    int output[2];
    if (::pipe(output) != 0) {
        return false;
    }
    daemon_ = ::fork();
    // If exec fails, _exit(127) closes the write end, so the parent reads EOF and the address
    // stays empty. If fork fails, the parent's close below drops the only write end, so the read
    // returns at once.
    if (daemon_ == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
            static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // Reads until the first newline, EOF or 511 bytes, whichever comes first.
    char buffer[512] = {};
    std::size_t got = 0;
    while (got < sizeof(buffer) - 1) {
        const ssize_t n = ::read(output[0], buffer + got, sizeof(buffer) - 1 - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (std::memchr(buffer, '\n', got) != nullptr) {
            break;
        }
    }
    ::close(output[0]);
    address_ = std::string(buffer, got);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
        address_.pop_back();
    }
    if (daemon_ < 0 || address_.empty()) {
        return false;
    }
    // Connects to the private daemon's address, not the system bus.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0
        || sd_bus_start(bus_) < 0) {
        return false;
    }
    // Without claimName nothing owns the resolve1 name on this bus, which stands for a machine
    // where resolved is not running.
    if (claimName) {
        if (sd_bus_add_object_vtable(
                bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", managerTable, this)
                < 0
            || sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) {
            return false;
        }
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

// A positive result means a message was handled, so the loop processes again at once. Zero means
// idle, so it waits up to 50,000 microseconds and then rechecks stop_. A negative result ends the
// thread.
void FakeResolved::serve()
{
    while (!stop_) {
        const int result = sd_bus_process(bus_, nullptr);
        if (result < 0) {
            return;
        }
        if (result == 0) {
            sd_bus_wait(bus_, 50'000);
        }
    }
}

// Returns a copy, so the caller can inspect it while handlers keep appending.
std::vector<std::string> FakeResolved::calls()
{
    std::lock_guard lock(mutex_);
    return calls_;
}

// Matching is by the exact method name the handlers pass, e.g. "SetLinkDNS"; marking one twice has
// no extra effect.
void FakeResolved::fail(const std::string &method, bool failing)
{
    std::lock_guard lock(mutex_);
    if (failing) {
        failing_.insert(method);
    } else {
        failing_.erase(method);
    }
}

void FakeResolved::record(const std::string &call)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

bool FakeResolved::failing(const std::string &method)
{
    std::lock_guard lock(mutex_);
    return failing_.count(method) != 0;
}

} // namespace kelvra::testing
