/*
 * Finds the system's IPv4 DNS servers as they stand before the VPN. It reads at most 64 KiB of the
 * resolv.conf file and collects its nameserver addresses as canonical IPv4 text, each once. When
 * the stub address is the only server, it asks systemd-resolved over D-Bus for its DNS property
 * instead and keeps the IPv4 servers other than the stub. Every result is written as a debug line,
 * "none" when empty. The form without arguments reads /etc/resolv.conf and uses the system bus.
 */
#include "system_network_diagnostics.h"

#include "plugin_debug_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

namespace morvane_vless_linux {

namespace {

constexpr std::string_view resolvedStub = "127.0.0.53";
constexpr std::size_t maxResolvConfBytes = 65536;
constexpr std::uint64_t resolvedCallLimitMicroseconds = 2'000'000; // not the bus's 25 s

// Converting through inet_pton and back to text gives one spelling per address, so duplicates
// compare equal; IPv6 or malformed text gives nothing.
std::optional<std::string> canonicalIpv4(std::string_view text)
{
    in_addr address {};
    // inet_pton needs a null-terminated string, which a string_view does not promise.
    const std::string copy(text);
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) {
        return std::nullopt;
    }
    char buffer[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return std::string(buffer);
}

// A linear search keeps first-seen order; the lists are short.
void addOnce(std::vector<std::string> &list, const std::string &item)
{
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

std::string joinedOrNone(const std::vector<std::string> &list)
{
    if (list.empty()) {
        return "none";
    }
    std::string joined;
    for (const auto &item : list) {
        joined += (joined.empty() ? "" : ",") + item;
    }
    return joined;
}

} // namespace

std::vector<std::string> resolvConfServers(std::string_view text)
{
    std::vector<std::string> servers;
    std::istringstream lines {std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) {
            continue;
        }
        if (auto ipv4 = canonicalIpv4(address)) {
            addOnce(servers, *ipv4);
        }
    }
    return servers;
}

std::vector<std::string> resolvedIpv4Servers(const std::vector<ResolvedDnsServer> &servers)
{
    std::vector<std::string> list;
    for (const auto &server : servers) {
        // Only entries of family AF_INET with exactly four address bytes are formatted, because
        // inet_ntop reads four bytes.
        if (server.family != AF_INET || server.address.size() != 4) {
            continue;
        }
        char buffer[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, server.address.data(), buffer, sizeof buffer);
        if (std::string_view(buffer) != resolvedStub) {
            addOnce(list, buffer);
        }
    }
    return list;
}

// An empty address opens the system bus; any other address is connected to as a bus client. The
// result is nothing when connecting, the property call or any record fails, and an empty vector
// when resolved lists no servers.
std::optional<std::vector<ResolvedDnsServer>> askResolvedOverDbus(const std::string &busAddress)
{
    sd_bus *bus = nullptr;
    int result = 0;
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
    if (result >= 0) {
        result = sd_bus_set_method_call_timeout(bus, resolvedCallLimitMicroseconds);
    }
    if (result < 0) {
        sd_bus_unref(bus);
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    result = sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
        "org.freedesktop.resolve1.Manager", "DNS", &error, &reply, "a(iiay)");
    // Only the result code is checked, so the error is freed at once.
    sd_bus_error_free(&error);
    std::optional<std::vector<ResolvedDnsServer>> servers;
    if (result >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
        servers.emplace();
        while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            ResolvedDnsServer server;
            const void *bytes = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read(reply, "ii", &server.linkIndex, &server.family) < 0
                || sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
                // A single malformed record discards the whole list rather than returning part of
                // it.
                servers.reset();
                break;
            }
            const auto *begin = static_cast<const std::uint8_t *>(bytes);
            server.address.assign(begin, begin + size);
            servers->push_back(std::move(server));
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return servers;
}

std::vector<std::string> currentDNSServers(const DnsSources &sources)
{
    std::string text;
    if (std::ifstream file(sources.resolvConf); file) {
        // A missing file leaves the text empty, which yields no servers and no query to resolved.
        text.resize(maxResolvConfBytes);
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
    }
    auto servers = resolvConfServers(text);
    // Resolved is asked only when the stub is the sole server; a stub listed beside other servers
    // is kept as it is.
    if (servers.size() == 1 && servers.front() == resolvedStub) {
        servers.clear();
        if (sources.askResolved) {
            if (auto answer = sources.askResolved()) {
                servers = resolvedIpv4Servers(*answer);
            }
        }
    }
    pluginDebug("Detected current system DNS servers before VPN: " + joinedOrNone(servers));
    return servers;
}

std::vector<std::string> currentDNSServers()
{
    return currentDNSServers(DnsSources {"/etc/resolv.conf", [] { return askResolvedOverDbus(); }});
}

} // namespace morvane_vless_linux
