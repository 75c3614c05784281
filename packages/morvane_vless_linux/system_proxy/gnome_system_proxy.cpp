/*
 * Points the GNOME desktop's proxy settings (org.gnome.system.proxy, through GSettings; the define
 * above is what gio's backend header asks for) at a core config's local proxies and later gives
 * the user's values back. setSystemProxy reads the config's inbound ports and outbound servers,
 * saves the user's values and ours to a private JSON state file, and then writes ours. clearHeld
 * restores value by value and keeps anything someone changed meanwhile. An exclusive lock beside
 * the state file marks the owning host: taking it while a state file exists means the last owner
 * ended without restoring, so the settings are restored right then. An optional guard process may
 * hold the proxy ports; a watcher thread follows it through a pidfd and replaces it when it ends,
 * and one mutex orders all of this against that thread.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "gnome_system_proxy.h"

#include "kelvra/system/paths.h"
#include "plugin_debug_log.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

using Json = nlohmann::json;

constexpr const char *schemaId = "org.gnome.system.proxy";
constexpr const char *localHost = "127.0.0.1";
// readState stops at the chunk that would pass this size, so a larger file is parsed from its
// first part only and is then dropped as unreadable.
constexpr std::size_t maximumStateFileBytes = 256 * 1024;
// restoreAfterHostEnded checks the lock and the state file this often until its deadline.
constexpr auto lockPollInterval = std::chrono::milliseconds(20);
// How long the guard may take to answer or, once its host let go of it, to end.
constexpr auto guardAnswerLimit = std::chrono::seconds(5);
// bypassList always starts from these, so loopback, the private ranges and .local names never go
// through the proxy.
const std::vector<std::string> localNetworks
    = {"localhost", "127.0.0.1", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "*.local"};

// Keeps the order of first appearance and skips empty entries: appending "a" to ["a", "b"] leaves
// ["a", "b"].
void appendOnce(std::vector<std::string> &list, const std::string &entry)
{
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) {
        list.push_back(entry);
    }
}

// Takes the address of each object in settings.vnext and settings.servers of one outbound. Repeats
// are kept here; parseOutboundAddresses removes them.
void collectServers(const Json &outbound, std::vector<std::string> &addresses)
{
    if (!outbound.is_object()) {
        return;
    }
    auto settings = outbound.find("settings");
    if (settings == outbound.end() || !settings->is_object()) {
        return;
    }
    for (const char *list : {"vnext", "servers"}) {
        auto servers = settings->find(list);
        if (servers == settings->end() || !servers->is_array()) {
            continue;
        }
        for (const auto &server : *servers) {
            if (!server.is_object()) {
                continue;
            }
            auto address = server.find("address");
            if (address != server.end() && address->is_string() && !address->get<std::string>().empty()) {
                addresses.push_back(address->get<std::string>());
            }
        }
    }
}

// The desktop's proxy settings as they are now, for one reading or change, on this thread: GSettings
// and their backend deliver what they have to say on a main context of their own (this thread's
// default while they live, gone with them), so nothing is left queued for a loop that may never run.
class SettingsHandles {
public:
    // The schema's root and its three children; all stay null until open, and the destructor skips
    // null ones.
    GSettings *proxy = nullptr;
    GSettings *http = nullptr;
    GSettings *https = nullptr;
    GSettings *socks = nullptr;

    // The new context is pushed before any GSettings object exists, so each one made afterwards
    // binds to it rather than to the thread's earlier default.
    SettingsHandles()
        : context_(g_main_context_new())
    {
        g_main_context_push_thread_default(context_);
    }
    // Everything is released while the context is still the thread default. The pop must name the
    // same context the constructor pushed.
    ~SettingsHandles()
    {
        for (GSettings *settings : {proxy, http, https, socks}) {
            if (settings) {
                g_object_unref(settings);
            }
        }
        if (backend_) {
            g_object_unref(backend_);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    SettingsHandles(const SettingsHandles &) = delete;
    SettingsHandles &operator=(const SettingsHandles &) = delete;

    // Takes over the caller's reference to backend, which the destructor drops. openSettings
    // checks the schema first because g_settings_new_with_backend aborts on one that is not
    // installed.
    void open(GSettingsBackend *backend)
    {
        backend_ = backend;
        proxy = g_settings_new_with_backend(schemaId, backend_);
        http = g_settings_get_child(proxy, "http");
        https = g_settings_get_child(proxy, "https");
        socks = g_settings_get_child(proxy, "socks");
    }

private:
    GMainContext *context_;
    GSettingsBackend *backend_ = nullptr;
};

// Only checks that a bus is announced or that its usual socket file exists; it does not connect.
bool sessionBusReachable()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return true;
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// A backend that reads the store as other programs left it, made on this thread's context (see
// SettingsHandles) from the process's shared one. That one, for a keyfile, reads its file once and
// then only when its file monitor's news is dispatched on the thread that made it, which may run no
// loop at all (and it writes its stale copy back whole): the keyfile is read afresh each time, by a
// backend of its own. dconf reads its database on every look-up; the memory store is this process's own.
GSettingsBackend *currentBackend(GSettingsBackend *shared)
{
    // The type is matched by name. Other backends are shared with an added reference; a keyfile
    // one is replaced by a fresh object of the same type. The caller owns the returned reference
    // either way.
    if (std::string_view(G_OBJECT_TYPE_NAME(shared)) != "GKeyfileSettingsBackend") {
        return static_cast<GSettingsBackend *>(g_object_ref(shared));
    }
    return static_cast<GSettingsBackend *>(g_object_new(G_OBJECT_TYPE(shared), nullptr));
}

std::unique_ptr<SettingsHandles> openSettings()
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    // TRUE also searches the parent sources, so a schema installed system-wide is found.
    GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, schemaId, TRUE) : nullptr;
    if (!schema) {
        pluginLog().error("System proxy: the desktop's proxy settings (org.gnome.system.proxy) are not installed");
        return nullptr;
    }
    // Only its presence matters here.
    g_settings_schema_unref(schema);
    // Made (once) before this thread's own context is in place: it lives as long as the process.
    GSettingsBackend *shared = g_settings_backend_get_default();
    // g_settings_backend_get_default hands back a reference of our own; both paths below drop it.
    const std::string backendType = G_OBJECT_TYPE_NAME(shared);
    // dconf, the desktop's own store, writes through the session bus; without one (sudo, ssh,
    // another desktop) its writes would vanish.
    if (backendType.find("DConf") != std::string::npos && !sessionBusReachable()) {
        g_object_unref(shared);
        pluginLog().error("System proxy: no session bus, the desktop's proxy settings cannot be changed");
        return nullptr;
    }
    // Order matters: the handles' context has to be the default before currentBackend may create a
    // keyfile backend.
    auto handles = std::make_unique<SettingsHandles>();
    handles->open(currentBackend(shared));
    g_object_unref(shared);
    return handles;
}

std::string readString(GSettings *settings, const char *key)
{
    gchar *value = g_settings_get_string(settings, key);
    // A null string from GSettings becomes empty, so readValues never holds a null.
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Reads the eight values that restorable and pointsAtTheSameProxies compare; ignore-hosts arrives
// as a null-terminated array that is freed after copying.
ProxySettingsValues readValues(const SettingsHandles &handles)
{
    ProxySettingsValues values;
    values.mode = readString(handles.proxy, "mode");
    values.httpHost = readString(handles.http, "host");
    values.httpPort = g_settings_get_int(handles.http, "port");
    values.httpsHost = readString(handles.https, "host");
    values.httpsPort = g_settings_get_int(handles.https, "port");
    values.socksHost = readString(handles.socks, "host");
    values.socksPort = g_settings_get_int(handles.socks, "port");
    gchar **hosts = g_settings_get_strv(handles.proxy, "ignore-hosts");
    for (gchar **host = hosts; host && *host; ++host) {
        values.ignoreHosts.emplace_back(*host);
    }
    g_strfreev(hosts);
    return values;
}

// Sets keys one at a time; g_settings_sync at the end flushes them to the store before the handles
// and their backend go away.
void writeValues(const SettingsHandles &handles, const ProxySettingsValues &values)
{
    g_settings_set_string(handles.http, "host", values.httpHost.c_str());
    g_settings_set_int(handles.http, "port", values.httpPort);
    g_settings_set_string(handles.https, "host", values.httpsHost.c_str());
    g_settings_set_int(handles.https, "port", values.httpsPort);
    g_settings_set_string(handles.socks, "host", values.socksHost.c_str());
    g_settings_set_int(handles.socks, "port", values.socksPort);
    std::vector<const gchar *> hosts;
    for (const auto &host : values.ignoreHosts) {
        hosts.push_back(host.c_str());
    }
    // g_settings_set_strv needs the terminating null.
    hosts.push_back(nullptr);
    g_settings_set_strv(handles.proxy, "ignore-hosts", hosts.data());
    // The mode last: the proxies are complete once they are switched on.
    if (!g_settings_set_string(handles.proxy, "mode", values.mode.c_str())) {
        pluginLog().error("System proxy: the mode " + values.mode + " cannot be written");
    }
    g_settings_sync();
}

Json toJson(const ProxySettingsValues &values)
{
    return Json {{"mode", values.mode}, {"httpHost", values.httpHost}, {"httpPort", values.httpPort},
        {"httpsHost", values.httpsHost}, {"httpsPort", values.httpsPort}, {"socksHost", values.socksHost},
        {"socksPort", values.socksPort}, {"ignoreHosts", values.ignoreHosts}};
}

// Any missing key or wrong type throws a Json::exception from at or get, and the whole record
// becomes nullopt.
std::optional<ProxySettingsValues> fromJson(const Json &json)
{
    try {
        ProxySettingsValues values;
        values.mode = json.at("mode").get<std::string>();
        values.httpHost = json.at("httpHost").get<std::string>();
        values.httpPort = json.at("httpPort").get<int>();
        values.httpsHost = json.at("httpsHost").get<std::string>();
        values.httpsPort = json.at("httpsPort").get<int>();
        values.socksHost = json.at("socksHost").get<std::string>();
        values.socksPort = json.at("socksPort").get<int>();
        values.ignoreHosts = json.at("ignoreHosts").get<std::vector<std::string>>();
        return values;
    } catch (const Json::exception &) {
        return std::nullopt;
    }
}

struct SavedState {
    ProxySettingsValues user; // the values before our first change
    ProxySettingsValues ours; // the values we wrote last
};

std::optional<SavedState> readState(const std::filesystem::path &path)
{
    // A missing file gives nullopt without a log line; O_NOFOLLOW refuses a symbolic link at the
    // path.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(descriptor, buffer, sizeof buffer);
        // A read error ends the loop like end of file does, and whatever was read is parsed.
        if (got <= 0 || text.size() + static_cast<std::size_t>(got) > maximumStateFileBytes) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    // Parsing without exceptions yields a discarded value on bad text, which the object check
    // turns away.
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("user") || !json.contains("ours")) {
        pluginLog().error("System proxy: the saved proxy settings are unreadable; they are dropped");
        return std::nullopt;
    }
    auto user = fromJson(json["user"]);
    auto ours = fromJson(json["ours"]);
    if (!user || !ours) {
        pluginLog().error("System proxy: the saved proxy settings are unreadable; they are dropped");
        return std::nullopt;
    }
    return SavedState {*user, *ours};
}

bool writeState(const std::filesystem::path &path, const SavedState &state)
{
    // The lock and the state file live in a private directory, which is made when missing.
    if (!kelvra::paths::ensurePrivateDir(path.parent_path())) {
        return false;
    }
    const std::string text = Json {{"user", toJson(state.user)}, {"ours", toJson(state.ours)}}.dump();
    // Written beside the file and renamed over it, so a reader sees either the old state or the
    // whole new one.
    const std::filesystem::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return false;
    }
    // A short write counts as failure; fsync comes before the rename so a crash cannot leave a
    // renamed but empty file.
    const bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size())
        && ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Each value as it should be given back: the user's saved value where the settings still hold
// what we wrote, else the value someone changed it to meanwhile.
ProxySettingsValues restorable(
    const ProxySettingsValues &current, const ProxySettingsValues &ours, const ProxySettingsValues &user)
{
    ProxySettingsValues values;
    // Example: we wrote httpPort 8080 over the user's 3128. If the settings still say 8080, 3128
    // comes back; if someone set 9000 meanwhile, 9000 stays. A value set back to exactly what we
    // wrote counts as ours.
    const auto pick = [](const auto &now, const auto &wrote, const auto &saved) { return now == wrote ? saved : now; };
    values.mode = pick(current.mode, ours.mode, user.mode);
    values.httpHost = pick(current.httpHost, ours.httpHost, user.httpHost);
    values.httpPort = pick(current.httpPort, ours.httpPort, user.httpPort);
    values.httpsHost = pick(current.httpsHost, ours.httpsHost, user.httpsHost);
    values.httpsPort = pick(current.httpsPort, ours.httpsPort, user.httpsPort);
    values.socksHost = pick(current.socksHost, ours.socksHost, user.socksHost);
    values.socksPort = pick(current.socksPort, ours.socksPort, user.socksPort);
    values.ignoreHosts = pick(current.ignoreHosts, ours.ignoreHosts, user.ignoreHosts);
    return values;
}

// Whether the settings send the desktop's traffic to the local proxies that `ours` names.
bool pointsAtTheSameProxies(const ProxySettingsValues &settings, const ProxySettingsValues &ours)
{
    // A zero port in ours means there is no such proxy, so it can never match. HTTPS is not
    // compared because setSystemProxy always gives it the HTTP host and port.
    const bool web = ours.httpPort != 0 && settings.httpHost == ours.httpHost && settings.httpPort == ours.httpPort;
    const bool socks
        = ours.socksPort != 0 && settings.socksHost == ours.socksHost && settings.socksPort == ours.socksPort;
    return settings.mode == "manual" && (web || socks);
}

std::string portText(const std::optional<int> &port)
{
    return port ? std::to_string(*port) : std::string("none");
}

} // namespace

// Any inbound that is not an object empties the result. Inbounds without an integer port from 1 to
// 65535 are skipped, and a later match overrides an earlier one. Example:
// [{"protocol":"socks","port":10808},{"tag":"http_proxy","port":10809}] gives socks 10808 and http
// 10809.
ProxyPorts parseProxyPorts(const std::string &config)
{
    ProxyPorts ports;
    const Json json = Json::parse(config, nullptr, false);
    if (!json.is_object() || !json.contains("inbounds") || !json["inbounds"].is_array()) {
        return ports;
    }
    for (const auto &inbound : json["inbounds"]) {
        if (!inbound.is_object()) {
            // An empty ProxyPorts, unlike the partial one returned above.
            return {};
        }
    }
    for (const auto &inbound : json["inbounds"]) {
        const auto text = [&inbound](const char *key) {
            auto found = inbound.find(key);
            return found != inbound.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        auto port = inbound.find("port");
        if (port == inbound.end() || !port->is_number_integer()) {
            continue;
        }
        const auto value = port->get<std::int64_t>();
        if (value <= 0 || value > 65535) {
            continue;
        }
        const std::string protocol = text("protocol");
        const std::string tag = text("tag");
        // The tests are independent, so one inbound may set both ports.
        if (protocol == "http" || tag == "http_proxy") {
            ports.http = static_cast<int>(value);
        }
        if (protocol == "socks" || tag == "in_proxy" || tag == "socks") {
            ports.socks = static_cast<int>(value);
        }
    }
    return ports;
}

// AF_UNSPEC returns IPv4 and IPv6 answers alike; SOCK_STREAM keeps getaddrinfo from repeating each
// address once per socket type. A lookup failure gives an empty list.
std::vector<std::string> resolveWithSystem(const std::string &name)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    std::vector<std::string> addresses;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0) {
        return addresses;
    }
    for (addrinfo *answer = answers; answer; answer = answer->ai_next) {
        char host[1025] = {};
        // NI_NUMERICHOST turns each answer into its numeric text with no reverse lookup.
        if (::getnameinfo(answer->ai_addr, answer->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
            appendOnce(addresses, host);
        }
    }
    ::freeaddrinfo(answers);
    return addresses;
}

std::vector<std::string> parseOutboundAddresses(const std::string &config, const AddressResolver &resolve)
{
    const Json json = Json::parse(config, nullptr, false);
    std::vector<std::string> result;
    if (!json.is_object()) {
        return result;
    }
    std::vector<std::string> addresses;
    if (auto outbounds = json.find("outbounds"); outbounds != json.end() && outbounds->is_array()) {
        for (const auto &outbound : *outbounds) {
            collectServers(outbound, addresses);
        }
    }
    if (auto outbound = json.find("outbound"); outbound != json.end()) {
        collectServers(*outbound, addresses);
    }
    for (const auto &address : addresses) {
        std::vector<std::string> entries;
        for (const auto &resolved : resolve(address)) {
            appendOnce(entries, resolved);
        }
        appendOnce(entries, address);
        for (const auto &entry : entries) {
            appendOnce(result, entry);
        }
    }
    return result;
}

// The servers follow the local networks, so the proxy core's own connections to them skip the
// desktop's proxy.
std::vector<std::string> bypassList(const std::vector<std::string> &serverAddresses)
{
    std::vector<std::string> list = localNetworks;
    for (const auto &address : serverAddresses) {
        appendOnce(list, address);
    }
    return list;
}

GnomeSystemProxy::GnomeSystemProxy(Options options)
    : options_(std::move(options))
{
    if (options_.stateFile.empty()) {
        options_.stateFile = kelvra::paths::configDir() / "system-proxy-saved.json";
    }
    if (!options_.resolve) {
        options_.resolve = resolveWithSystem;
    }
}

// nullopt means this host holds the lock now, after restoring anything an ended host left;
// otherwise another host holds it.
std::optional<std::string> GnomeSystemProxy::claimSystemProxy()
{
    std::lock_guard lock(mutex_);
    if (ownStateFile()) {
        return std::nullopt;
    }
    return std::string(heldByAnotherHost);
}

// A no-op for a host that never held the lock. The settings are given back and the ports taken
// back before the lock is closed, so the next host to take it finds nothing left over.
void GnomeSystemProxy::releaseSystemProxy()
{
    std::lock_guard lock(mutex_);
    if (lockFd_ < 0) {
        return;
    }
    std::error_code error;
    if (std::filesystem::exists(options_.stateFile, error)) {
        clearHeld();
    }
    releasePorts();
    ::close(lockFd_);
    lockFd_ = -1;
}

void GnomeSystemProxy::setSystemProxy(const std::string &config, const std::vector<int> &listeners)
{
    // Parsing and name resolution happen before the mutex is taken, so a slow lookup does not hold
    // up the watcher or other calls.
    const ProxyPorts ports = parseProxyPorts(config);
    const auto bypass = bypassList(parseOutboundAddresses(config, options_.resolve));

    std::lock_guard lock(mutex_);
    auto handles = openSettings();
    if (!handles) {
        return;
    }
    ProxySettingsValues ours;
    ours.mode = "manual";
    if (ports.http) {
        // HTTP and HTTPS share the one HTTP inbound.
        ours.httpHost = ours.httpsHost = localHost;
        ours.httpPort = ours.httpsPort = *ports.http;
    }
    if (ports.socks) {
        ours.socksHost = localHost;
        ours.socksPort = *ports.socks;
    }
    ours.ignoreHosts = bypass;

    // The user's values are saved once: a second set while ours are in place keeps the first save.
    if (!ownStateFile()) {
        pluginLog().error(
            "System proxy: another host holds the user's proxy settings; the settings are left as they are");
        return;
    }
    const ProxySettingsValues current = readValues(*handles);
    auto saved = readState(options_.stateFile);
    // A set while ours are in place keeps the user's first save, value by value.
    ProxySettingsValues user = saved ? restorable(current, saved->ours, saved->user) : current;
    if (!saved && pointsAtTheSameProxies(current, ours)) {
        // Not the user's: a run of ours left them and its save is gone. Giving them back switches
        // the proxies off rather than leaving the desktop on ports this host is about to let go.
        pluginLog().error("System proxy: the settings point at these proxies already with nothing saved; the "
                          "proxies are switched off when they are given back");
        user.mode = "none";
    }
    // The save comes before the write, so a crash in between always leaves a record to restore
    // from.
    if (!writeState(options_.stateFile, SavedState {user, ours})) {
        pluginLog().error("System proxy: the user's proxy settings cannot be saved; the settings are left as they are");
        return;
    }
    guardOnce();
    // An earlier guard's ports are taken back before the new listeners are handed over.
    releasePorts(); // the ports of an earlier set
    if (!listeners.empty()) {
        if (guard_ && handPortsToGuard(*guard_, listeners)) {
            guardHoldsPorts_ = true;
            for (const int listener : listeners) {
                // Copies are kept so replaceEndedGuard can hand the same ports to a guard that
                // replaces this one.
                if (const int copy = ::fcntl(listener, F_DUPFD_CLOEXEC, 0); copy >= 0) {
                    heldListeners_.push_back(copy);
                }
            }
        } else if (!options_.guardCommand.empty()) {
            pluginLog().error("System proxy: the settings' guard cannot hold the proxy ports");
        }
    }
    // Ours go in last, after the save and the guard.
    writeValues(*handles, ours);
    pluginLog().info(
        "System proxy set: HTTP=" + portText(ports.http) + " SOCKS=" + portText(ports.socks) + " services=1");
}

// Unlike releaseSystemProxy it keeps the lock, so this host stays the owner for the next set.
void GnomeSystemProxy::clearSystemProxy()
{
    std::lock_guard lock(mutex_);
    if (!ownStateFile()) {
        pluginLog().info("System proxy: the proxy settings are another host's; nothing is cleared");
        return;
    }
    clearHeld();
    // The settings no longer point at the ports: they are the host's alone again.
    releasePorts();
}

void GnomeSystemProxy::releasePorts()
{
    // The duplicates are closed whether or not a guard holds the ports.
    for (const int copy : heldListeners_) {
        ::close(copy);
    }
    heldListeners_.clear();
    if (!guardHoldsPorts_ || !guard_) {
        return;
    }
    // The flag is cleared before asking, so a guard that did not answer is not asked again.
    guardHoldsPorts_ = false;
    if (!takePortsBackFromGuard(*guard_, guardAnswerLimit)) {
        pluginLog().error("System proxy: the settings' guard did not give the proxy ports back");
    }
}

void GnomeSystemProxy::clearHeld()
{
    auto saved = readState(options_.stateFile);
    // No save means nothing of ours is in place.
    if (!saved) {
        pluginLog().info("System proxy cleared for 0 services");
        return;
    }
    auto handles = openSettings();
    if (!handles) {
        // The state file is kept on this path, so a later clear or the next owner can still
        // restore from it.
        return;
    }
    const ProxySettingsValues current = readValues(*handles);
    const ProxySettingsValues restored = restorable(current, saved->ours, saved->user);
    // Only logged: restorable has already kept the changed values.
    if (restored != saved->user) {
        pluginLog().info("System proxy settings changed since they were set are left as they are");
    }
    // Unchanged settings are not written again.
    if (restored != current) {
        writeValues(*handles, restored);
    }
    std::error_code ignored;
    // Removed only after the restored values are written.
    std::filesystem::remove(options_.stateFile, ignored);
    pluginLog().info("System proxy cleared for 1 services");
}

GnomeSystemProxy::~GnomeSystemProxy()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the watcher sees it when it next takes the lock.
        stopping_ = true;
    }
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        // Wakes the watcher's poll; the eventfd stays open until the join, since the thread still
        // reads it.
        [[maybe_unused]] const auto woken = ::write(wakeWatcher_, &one, sizeof one);
        watcher_.join();
    }
    if (wakeWatcher_ >= 0) {
        ::close(wakeWatcher_);
    }
    // Nothing is given back here; a state file left behind is restored by whichever host next
    // takes the lock.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
    // The lock first: the guard that wakes now finds it free.
    endGuard();
    for (const int copy : heldListeners_) {
        ::close(copy);
    }
}

void GnomeSystemProxy::endGuard()
{
    if (guard_) {
        // Waits up to guardAnswerLimit for the guard to end.
        endProxySettingsGuard(*guard_, guardAnswerLimit);
        guard_.reset();
    }
    if (guardProcess_ >= 0) {
        ::close(guardProcess_);
        guardProcess_ = -1;
    }
    guardHoldsPorts_ = false;
}

void GnomeSystemProxy::guardOnce()
{
    // A running guard is kept; otherwise any ended one is cleared away and a new one started.
    if (options_.guardCommand.empty() || (guard_ && proxySettingsGuardRuns(*guard_))) {
        return;
    }
    endGuard();
    guard_ = startProxySettingsGuard(
        options_.guardCommand, options_.stateFile, options_.portGrace.value_or(defaultPortGrace));
    if (!guard_) {
        return;
    }
    // The pidfd turns readable when the guard exits. If pidfd_open fails, the watcher polls only
    // its eventfd.
    guardProcess_ = static_cast<int>(::syscall(SYS_pidfd_open, guard_->pid, 0));
    if (wakeWatcher_ < 0) {
        wakeWatcher_ = ::eventfd(0, EFD_CLOEXEC);
    }
    if (wakeWatcher_ < 0) {
        return;
    }
    // The thread starts once; later guards only wake it, so it picks up the new pidfd.
    if (!watcher_.joinable()) {
        watcher_ = std::thread([this] { watchGuard(); });
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woken = ::write(wakeWatcher_, &one, sizeof one);
}

void GnomeSystemProxy::watchGuard()
{
    for (;;) {
        int process = -1;
        pid_t pid = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            if (guard_ && guardProcess_ >= 0) {
                // A duplicate is polled so that endGuard may close the original while poll still
                // waits; pid is noted so a guard replaced meanwhile is not taken for the one that
                // ended.
                process = ::fcntl(guardProcess_, F_DUPFD_CLOEXEC, 0);
                pid = guard_->pid;
            }
        }
        pollfd watched[2] = {{wakeWatcher_, POLLIN, 0}, {process, POLLIN, 0}};
        // Waits with no timeout; errors and interrupts just go round again.
        const int ready = ::poll(watched, process >= 0 ? 2 : 1, -1);
        if (process >= 0) {
            ::close(process);
        }
        if (ready <= 0) {
            continue;
        }
        // A wake is handled first; if the guard ended as well, its pidfd is still readable on the
        // next pass.
        if ((watched[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter, so the next poll blocks again.
            [[maybe_unused]] const auto got = ::read(wakeWatcher_, &count, sizeof count);
            continue;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            std::lock_guard lock(mutex_);
            if (!stopping_ && guard_ && guard_->pid == pid) {
                replaceEndedGuard();
            }
        }
    }
}

// Runs with the mutex held, from watchGuard. A new guard is needed only while this host owns the
// settings and a save is in place.
void GnomeSystemProxy::replaceEndedGuard()
{
    endGuard();
    std::error_code error;
    if (lockFd_ < 0 || !std::filesystem::exists(options_.stateFile, error)) {
        pluginLog().info("System proxy: the settings' guard has ended; the next change starts another");
        return;
    }
    pluginLog().error(
        "System proxy: the settings' guard has ended while the settings point here; another takes its place");
    guardOnce();
    // With no ports held, a running guard is enough; otherwise it must take the ports as well.
    if (guard_ && (heldListeners_.empty() || handPortsToGuard(*guard_, heldListeners_))) {
        guardHoldsPorts_ = !heldListeners_.empty();
        return;
    }
    // Without a guard a kill of this host would leave the desktop pointing at ports nobody holds.
    pluginLog().error("System proxy: no guard can take the ended one's place; the user's settings are given back");
    // The settings go back before the ports, so the desktop never points at ports nobody holds.
    clearHeld();
    releasePorts();
    endGuard();
}

// The descriptor stays open for as long as this host owns the settings; a negative one from
// lockExclusively means it could not be had.
bool GnomeSystemProxy::ownStateFile()
{
    if (lockFd_ >= 0) {
        return true;
    }
    lockFd_ = kelvra::paths::lockExclusively(options_.stateFile.string() + ".lock");
    if (lockFd_ < 0) {
        return false;
    }
    // Nobody held the lock: whoever saved these settings has ended without giving them back.
    std::error_code error;
    if (std::filesystem::exists(options_.stateFile, error)) {
        pluginLog().info(
            "System proxy: restoring the user's settings; the host that set them ended without giving them back");
        // Taking the lock here restores the ended host's settings before this host changes
        // anything.
        clearHeld();
    }
    return true;
}

void GnomeSystemProxy::restoreAfterCrash()
{
    std::lock_guard lock(mutex_);
    std::error_code error;
    // Taking the lock restores any leftovers; the message is written only when another host holds
    // the lock over a save.
    if (!ownStateFile() && std::filesystem::exists(options_.stateFile, error)) {
        pluginLog().info("System proxy: the saved settings belong to a host that still runs; nothing is restored");
    }
}

void GnomeSystemProxy::restoreAfterHostEnded(std::chrono::milliseconds lockWait)
{
    std::lock_guard lock(mutex_);
    // Holds the mutex for the whole wait. With a lockWait of 1000 ms it checks about 50 times,
    // every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    for (;;) {
        std::error_code error;
        // Gone: the host gave them back before it ended, or a host that took the lock since did.
        if (!std::filesystem::exists(options_.stateFile, error) || ownStateFile()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Whoever holds the lock found nothing of the ended host's left (a claim gives that back
            // first): these are its own settings, on ports it holds.
            pluginLog().info("System proxy: the saved settings belong to a host that still runs; nothing is restored");
            return;
        }
        std::this_thread::sleep_for(lockPollInterval);
    }
}

} // namespace morvane_vless_linux
