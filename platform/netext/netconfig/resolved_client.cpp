/*
 * Sets, and later reverts, the DNS settings of a single link in systemd-resolved over D-Bus, using
 * sd-bus. connect opens the system bus or a given address, and ResolvedClient owns that connection
 * until it is destroyed. Each Manager method goes through Call, which builds the message and lets
 * the caller chain appends while the stored result stays non-negative. On send, Call turns any
 * failure into a positive errno and text. setLink makes three calls in order and stops at the
 * first failure, so earlier calls may already have taken effect when a later one fails.
 */
#include "resolved_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <systemd/sd-bus.h>

namespace kelvra::netext {

namespace {

constexpr const char *service = "org.freedesktop.resolve1";
constexpr const char *objectPath = "/org/freedesktop/resolve1";
constexpr const char *manager = "org.freedesktop.resolve1.Manager";
// Ten seconds, expressed in microseconds as sd_bus_call expects.
constexpr std::uint64_t callTimeoutMicroseconds = 10'000'000;

// Prefers the bus error's name and message. When the failure came from building the message there
// is no bus error, so the negative sd-bus result is turned into errno text.
std::string describe(const sd_bus_error &busError, int result)
{
    if (busError.message != nullptr) {
        return std::string(busError.name != nullptr ? busError.name : "") + ": " + busError.message;
    }
    return std::strerror(-result);
}

// Owns one method-call message and its error; result_ keeps the first negative code, because every
// later step checks it before acting.
class Call {
public:
    Call(sd_bus *bus, const char *method)
    {
        // If creation fails, result_ is left negative, so appends are skipped and send reports
        // this error.
        result_ = sd_bus_message_new_method_call(bus, &message_, service, objectPath, manager, method);
    }
    ~Call()
    {
        // Both calls accept a null message and an unset error, so a Call whose construction failed
        // is torn down the same way.
        sd_bus_message_unref(message_);
        sd_bus_error_free(&error_);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    sd_bus_message *message() { return message_; }
    // Returned by reference, so callers write each append's result straight back into the chain.
    int &result() { return result_; }

    // 0, or an errno value with text set.
    int send(sd_bus *bus, std::string &text)
    {
        if (result_ >= 0) {
            sd_bus_message *reply = nullptr;
            // The reply is not needed and is released at once; on failure it stays null.
            result_ = sd_bus_call(bus, message_, callTimeoutMicroseconds, &error_, &reply);
            sd_bus_message_unref(reply);
        }
        if (result_ < 0) {
            text = describe(error_, result_);
            // sd-bus returns negative errno values, which are negated to the positive convention
            // of this file's callers.
            return -result_;
        }
        return 0;
    }

    // Lets a caller tell a method the service lacks apart from other failures.
    bool unknownMethod() const { return sd_bus_error_has_name(&error_, SD_BUS_ERROR_UNKNOWN_METHOD); }

private:
    sd_bus_message *message_ = nullptr;
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
    int result_ = 0;
};

} // namespace

std::unique_ptr<ResolvedClient> ResolvedClient::connect(const std::string &busAddress, std::string &error)
{
    sd_bus *bus = nullptr;
    int result = 0;
    // An empty address means the system bus. Otherwise a new bus is given the address and marked
    // as a bus client before it is started; the first failing step skips the rest.
    if (busAddress.empty()) {
        result = sd_bus_open_system(&bus);
    } else {
        result = sd_bus_new(&bus);
        if (result >= 0) {
            result = sd_bus_set_address(bus, busAddress.c_str());
        }
        if (result >= 0) {
            result = sd_bus_set_bus_client(bus, 1);
        }
        if (result >= 0) {
            result = sd_bus_start(bus);
        }
    }
    if (result < 0) {
        error = std::strerror(-result);
        // Releases the partly built bus on any failure; bus may still be null here.
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<ResolvedClient>(new ResolvedClient(bus));
}

ResolvedClient::ResolvedClient(sd_bus *bus)
    : bus_(bus)
{
}

ResolvedClient::~ResolvedClient()
{
    // Flushes queued outgoing messages before closing and releasing the connection.
    sd_bus_flush_close_unref(bus_);
}

bool ResolvedClient::running()
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int owned = 0;
    const int result = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", &error, &reply, "s", service);
    if (result >= 0) {
        // A failed read leaves owned at 0, which is reported as not running, just like a failed
        // call.
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result >= 0 && owned != 0;
}

int ResolvedClient::setLink(int linkIndex, const PlannedDns &dns, std::string &error)
{
    {
        Call call(bus_, "SetLinkDNS");
        int &r = call.result();
        sd_bus_message *m = call.message();
        if (r >= 0) {
            r = sd_bus_message_append(m, "i", linkIndex);
        }
        if (r >= 0) {
            // The array is opened even with no servers, so an empty list is sent as an empty
            // array.
            r = sd_bus_message_open_container(m, 'a', "(iay)");
        }
        for (const auto server : dns.servers) {
            // Puts the host-order value in network byte order, for example 0x0A000001 becomes the
            // bytes 10, 0, 0, 1.
            const std::uint32_t bytes = htonl(server);
            if (r >= 0) {
                r = sd_bus_message_open_container(m, 'r', "iay");
            }
            if (r >= 0) {
                r = sd_bus_message_append(m, "i", AF_INET);
            }
            if (r >= 0) {
                r = sd_bus_message_append_array(m, 'y', &bytes, sizeof(bytes));
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(m);
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        // A failure here returns before the domains and default route are sent.
        if (const int failure = call.send(bus_, error)) {
            error = "SetLinkDNS: " + error;
            return failure;
        }
    }
    {
        Call call(bus_, "SetLinkDomains");
        int &r = call.result();
        sd_bus_message *m = call.message();
        if (r >= 0) {
            r = sd_bus_message_append(m, "i", linkIndex);
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(m, 'a', "(sb)");
        }
        for (const std::string &domain : dns.routingDomains) {
            if (r >= 0) {
                // Routing-only: these servers answer the domain, and it is not added to searches.
                r = sd_bus_message_append(m, "(sb)", domain.c_str(), 1);
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        if (const int failure = call.send(bus_, error)) {
            error = "SetLinkDomains: " + error;
            return failure;
        }
    }
    {
        Call call(bus_, "SetLinkDefaultRoute");
        int &r = call.result();
        if (r >= 0) {
            // The D-Bus boolean is sent as the int 1 or 0.
            r = sd_bus_message_append(call.message(), "ib", linkIndex, dns.defaultRoute ? 1 : 0);
        }
        if (const int failure = call.send(bus_, error)) {
            // Older resolved versions have no such call; "~." alone then routes every name here.
            if (!call.unknownMethod()) {
                error = "SetLinkDefaultRoute: " + error;
                return failure;
            }
            // The text send left behind is cleared, and setLink still returns 0.
            error.clear();
        }
    }
    return 0;
}

int ResolvedClient::revertLink(int linkIndex, std::string &error)
{
    // A single call whose errors carry the method's name as a prefix, the same way setLink's do.
    Call call(bus_, "RevertLink");
    if (call.result() >= 0) {
        call.result() = sd_bus_message_append(call.message(), "i", linkIndex);
    }
    if (const int failure = call.send(bus_, error)) {
        error = "RevertLink: " + error;
        return failure;
    }
    return 0;
}

} // namespace kelvra::netext
