/*
 * Gathers host network diagnostics as plain text for the plug-in's debug log. A snapshot runs `ip`
 * and `resolvectl` and joins their outputs under labelled headings. When resolvectl is not
 * executable, a snapshot reads the resolver file instead. A probe tests direct reachability with a
 * raw HTTP request to the first resolver address, once unbound and once bound to that address's
 * route interface, then with a curl HTTPS request to the check URL. Both run on a private
 * two-thread pool. Probes stop between steps once `cancelProbes` moves the generation counter past
 * the one they captured.
 */
#include "host_network_diagnostics.h"

#include "kelvra/deployment_settings.h"
#include "kelvra/netext/types.h"
#include "kelvra/system/utf8.h"
#include "plugin_debug_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so each tool runs with this process's environment.
extern char **environ;

namespace morvane_vless_linux {

namespace {

// Byte cap for each tool output and file read in a report.
constexpr std::size_t outputLimit = 6000;
// Full paths are needed because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char *ipTool = "/usr/sbin/ip";
constexpr const char *resolvectlTool = "/usr/bin/resolvectl";

// A single read, so at most the first 6000 bytes are kept; open errors come back as text and
// invalid UTF-8 as an empty string.
std::string readCapped(const std::filesystem::path &path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return "failed: " + std::string(std::strerror(errno));
    }
    std::string text(outputLimit, '\0');
    const auto got = ::read(descriptor, text.data(), text.size());
    ::close(descriptor);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return kelvra::utf8::isValid(text) ? text : std::string();
}

std::string errorText(int number)
{
    const char *text = std::strerror(number);
    return text ? text : "unknown";
}

std::vector<std::string> interfaceNames()
{
    std::vector<std::string> names;
    if (struct if_nameindex *list = ::if_nameindex()) {
        // The array from if_nameindex ends with an entry whose index is zero.
        for (auto *entry = list; entry->if_index != 0; ++entry) {
            names.emplace_back(entry->if_name);
        }
        ::if_freenameindex(list);
    }
    return names;
}

// {"lo","eth0"} gives "lo,eth0"; no items give "".
std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

// "default" asks for the default route; anything else asks the kernel which route it would use for
// that address.
std::optional<std::string> routeInterface(const std::string &target)
{
    if (target == "default") {
        return parseRouteInterface(runTool(ipTool, {"-4", "route", "show", "default"}));
    }
    return parseRouteInterface(runTool(ipTool, {"-4", "route", "get", target}));
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

// Returns one line: name, outcome, curl code or HTTP status, bytes received and elapsed
// milliseconds.
std::string httpsRequest(const std::string &name, const std::string &url)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        return name + " invalid-url " + url;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"); // straight out, whatever the proxy settings say
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which matters on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A new connection each time, so every probe measures a full connect instead of reusing one.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // Caps the whole transfer, connect included, at six seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 6000L);
    std::size_t bytes = 0;
    // The body is counted and thrown away; the callback must return the full size or curl aborts
    // the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *total) {
            *static_cast<std::size_t *>(total) += size * count;
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    const auto begin = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    // Measured before the result is checked, so failures also report how long they took.
    const auto delay = std::to_string(millisecondsSince(begin));
    long status = 0;
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        return name + " failed domain=curl code=" + std::to_string(static_cast<int>(result))
            + " message=" + curl_easy_strerror(result) + " delay=" + delay + "ms url=" + url;
    }
    return name + " ok status=" + std::to_string(status) + " bytes=" + std::to_string(bytes) + " delay=" + delay
        + "ms url=" + url;
}

} // namespace

std::optional<std::string> parseRouteInterface(std::string_view output)
{
    const auto lineEnd = output.find('\n');
    std::istringstream words(std::string(output.substr(0, lineEnd)));
    std::string word;
    while (words >> word) {
        if (word == "dev") {
            std::string name;
            if (words >> name) {
                return name;
            }
        }
    }
    return std::nullopt;
}

// Returns the tool's combined stdout and stderr, capped, or "failed: ..." when the pipe or spawn
// fails. The exit status is not reported.
std::string runTool(const std::string &executable, const std::vector<std::string> &arguments)
{
    int pipe[2];
    // O_CLOEXEC keeps both pipe ends out of the child; dup2 below gives the child fresh copies
    // without that flag.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return "failed: " + errorText(errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    // An empty stdin keeps a tool from waiting for input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(executable.c_str()));
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return "failed: " + errorText(spawned);
    }
    // Read to the end so a long output cannot block the tool; keep only the first part.
    std::string output;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // Reading continues past the cap so the child is never blocked on a full pipe.
        if (output.size() < outputLimit) {
            output.append(buffer, std::min(static_cast<std::size_t>(got), outputLimit - output.size()));
        }
    }
    ::close(pipe[0]);
    int status = 0;
    // Reaps the child so no zombie is left, retrying when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return kelvra::utf8::isValid(output) ? output : std::string();
}

// Connects to an IPv4 literal, sends one GET and reports the first response line with timings.
// Every failure step returns its own labelled line with errno.
std::string rawHttpProbe(const std::string &name, const std::string &host, int port, const std::string &path,
    const std::optional<std::string> &boundInterface, std::chrono::milliseconds limit)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        const int error = errno;
        return name + " socket failed errno=" + std::to_string(error) + " message=" + errorText(error);
    }
    // Closes the socket on every return path below.
    struct Closer {
        int socket;
        ~Closer() { ::close(socket); }
    } closer {socket};
    // 2500 ms becomes 2 s and 500000 µs, used as both the receive and send timeouts.
    timeval timeout {};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string bound;
    if (boundInterface) {
        // Zero means no such interface; the probe then fails before any socket option is set.
        const unsigned index = ::if_nametoindex(boundInterface->c_str());
        if (index == 0) {
            const int error = errno;
            return name + " bind-interface failed interface=" + *boundInterface + " errno=" + std::to_string(error)
                + " message=" + errorText(error);
        }
        // SO_BINDTODEVICE sends the traffic out of the named interface, whatever the routing table
        // picks.
        if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, boundInterface->c_str(),
                static_cast<socklen_t>(boundInterface->size()))
            != 0) {
            const int error = errno;
            return name + " bind-interface failed interface=" + *boundInterface + "#" + std::to_string(index)
                + " errno=" + std::to_string(error) + " message=" + errorText(error);
        }
        bound = " boundIf=" + *boundInterface + "#" + std::to_string(index);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only a dotted IPv4 address is accepted; a host name fails here.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return name + " inet_pton failed host=" + host;
    }
    const auto begin = std::chrono::steady_clock::now();
    const int connected = ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // errno is saved at once, before later calls can overwrite it.
    const int connectError = errno;
    const auto connectDelay = std::to_string(millisecondsSince(begin));
    if (connected != 0) {
        return name + " connect failed host=" + host + ":" + std::to_string(port) + bound + " errno="
            + std::to_string(connectError) + " message=" + errorText(connectError) + " delay=" + connectDelay + "ms";
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nUser-Agent: morvane-vless-app-probe\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const auto sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) {
        const int error = errno;
        return name + " send failed sent=" + std::to_string(sent) + bound + " errno=" + std::to_string(error)
            + " message=" + errorText(error) + " connectDelay=" + connectDelay + "ms";
    }
    char buffer[512];
    // One receive of at most 512 bytes is enough for the status line.
    const auto received = ::recv(socket, buffer, sizeof buffer, 0);
    const int receiveError = received < 0 ? errno : 0;
    const auto totalDelay = std::to_string(millisecondsSince(begin));
    if (received <= 0) {
        return name + " recv failed received=" + std::to_string(received) + bound
            + " errno=" + std::to_string(receiveError) + " message=" + errorText(receiveError)
            + " connectDelay=" + connectDelay + "ms totalDelay=" + totalDelay + "ms";
    }
    // Repaired before the first line is cut out, since the bytes come straight off the network.
    const std::string text = kelvra::utf8::repair(std::string_view(buffer, static_cast<std::size_t>(received)));
    const std::string firstLine = text.substr(0, text.find("\r\n"));
    return name + " ok host=" + host + ":" + std::to_string(port) + bound + " bytes=" + std::to_string(received)
        + " firstLine=" + firstLine + " connectDelay=" + connectDelay + "ms totalDelay=" + totalDelay + "ms";
}

// Picks names equal to the tunnel device name or starting with "tun" or "utun". When more than
// four match, only the last four in list order are kept; six matches keep the fifth through ninth
// positions' last four entries.
std::vector<std::string> tunnelInterfaces(const std::vector<std::string> &names)
{
    std::vector<std::string> tunnels;
    for (const auto &name : names) {
        if (name == kelvra::netext::tunnelDeviceName || name.rfind("tun", 0) == 0 || name.rfind("utun", 0) == 0) {
            tunnels.push_back(name);
        }
    }
    if (tunnels.size() > 4) {
        tunnels.erase(tunnels.begin(), tunnels.end() - 4);
    }
    return tunnels;
}

HostNetworkDiagnostics::HostNetworkDiagnostics()
    : HostNetworkDiagnostics(Options {})
{
}

HostNetworkDiagnostics::HostNetworkDiagnostics(Options options)
    : options_(std::move(options))
{
    // Empty resolver options fall back to the first and second deployment DNS servers, when that
    // list has them.
    const auto &servers = kelvra::deployment::tunnelDnsServers;
    if (options_.firstResolver.empty() && !servers.empty()) {
        options_.firstResolver = std::string(servers[0]);
    }
    if (options_.secondResolver.empty() && servers.size() > 1) {
        options_.secondResolver = std::string(servers[1]);
    }
    if (options_.checkUrl.empty()) {
        options_.checkUrl = "https://" + std::string(kelvra::deployment::directProbeHost) + "/generate_204";
    }
    // At most two tasks run at once, at lowest priority, so diagnostics stay in the background.
    pool_.setMaxThreadCount(2);
    pool_.setThreadPriority(QThread::LowestPriority);
}

// Queued tasks capture `this`, so destruction waits for them all.
HostNetworkDiagnostics::~HostNetworkDiagnostics()
{
    pool_.waitForDone();
}

// Runs on a pool thread. The three route lookups run `ip` on their own to fill the summary line,
// before the labelled command outputs are collected.
std::string HostNetworkDiagnostics::snapshotReport(const std::string &reason) const
{
    const auto names = interfaceNames();
    const auto defaultIf = routeInterface("default");
    const auto firstIf = routeInterface(options_.firstResolver);
    const auto secondIf = routeInterface(options_.secondResolver);
    std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"route-default", {ipTool, "-4", "route", "show", "default"}},
        {"route-dns-" + options_.firstResolver, {ipTool, "-4", "route", "get", options_.firstResolver}},
        {"route-dns-" + options_.secondResolver, {ipTool, "-4", "route", "get", options_.secondResolver}},
        {"ip-route-inet", {ipTool, "-4", "route", "show", "table", "all"}},
        {"ip-route-inet6", {ipTool, "-6", "route", "show"}},
        {"ip-rule", {ipTool, "rule", "show"}},
    };
    // The resolvectl status is included only when that tool is executable; otherwise the resolver
    // file is read at the end instead.
    if (::access(resolvectlTool, X_OK) == 0) {
        commands.push_back({"resolvectl-status", {resolvectlTool, "status"}});
    }
    if (defaultIf) {
        commands.push_back({"ip-addr-default-" + *defaultIf, {ipTool, "addr", "show", "dev", *defaultIf}});
    }
    for (const auto &tunnel : tunnelInterfaces(names)) {
        commands.push_back({"ip-addr-" + tunnel, {ipTool, "addr", "show", "dev", tunnel}});
    }
    std::string report = "System network snapshot reason=" + reason + "\ninterfaces=" + joined(names)
        + " defaultIf=" + defaultIf.value_or("nil") + " routeIf" + options_.firstResolver + "="
        + firstIf.value_or("nil") + " routeIf" + options_.secondResolver + "=" + secondIf.value_or("nil");
    for (const auto &[label, command] : commands) {
        report += "\n--- " + label + " ---\n"
            + runTool(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    }
    if (::access(resolvectlTool, X_OK) != 0) {
        report += "\n--- resolv-conf ---\n" + readCapped(options_.resolvConf);
    }
    return report;
}

// `wanted` is asked before each network step, so a cancel stops the probe at the next step and
// logs a cancelled line, but never cuts into a step that is running.
void HostNetworkDiagnostics::probe(const std::string &reason, const std::function<void(const std::string &)> &line,
    const std::function<bool()> &wanted) const
{
    if (!wanted()) {
        return;
    }
    line("App direct network probe begin reason=" + reason);
    const auto names = interfaceNames();
    const auto defaultIf = routeInterface("default");
    const auto routeIf = routeInterface(options_.firstResolver);
    line("App direct network probe interfaces defaultIf=" + defaultIf.value_or("nil") + " routeIf"
        + options_.firstResolver + "=" + routeIf.value_or("nil") + " activeTun=" + joined(tunnelInterfaces(names)));
    const std::string prefix = "App direct network probe result ";
    const std::string cancelled = "App direct network probe cancelled reason=" + reason;
    if (!wanted()) {
        line(cancelled);
        return;
    }
    // The resolver address is used as the HTTP host, on the configured probe port.
    line(prefix
        + rawHttpProbe(
            "raw-http-ip-literal", options_.firstResolver, options_.probePort, "/cdn-cgi/trace", std::nullopt));
    // The bound probe runs only when a route interface for that address was found.
    if (routeIf) {
        if (!wanted()) {
            line(cancelled);
            return;
        }
        line(prefix
            + rawHttpProbe("raw-http-ip-literal-bound-" + *routeIf, options_.firstResolver, options_.probePort,
                "/cdn-cgi/trace", routeIf));
    }
    if (!wanted()) {
        line(cancelled);
        return;
    }
    line(prefix + httpsRequest("https-domain", options_.checkUrl));
}

void HostNetworkDiagnostics::logSnapshot(const std::string &reason)
{
    pool_.start([this, reason] { pluginDebug(snapshotReport(reason)); });
}

// The generation is read when the probe is queued, so a cancel that comes before the task starts
// still stops it.
void HostNetworkDiagnostics::logProbe(const std::string &reason)
{
    const std::uint64_t generation = probeGeneration_.load();
    pool_.start([this, reason, generation] {
        probe(
            reason, [](const std::string &text) { pluginDebug(text); },
            [this, generation] { return probeGeneration_.load() == generation; });
    });
}

// Each probe already queued or running then sees a changed generation at its next check; probes
// queued after this call are not affected.
void HostNetworkDiagnostics::cancelProbes()
{
    probeGeneration_.fetch_add(1);
}

} // namespace morvane_vless_linux
