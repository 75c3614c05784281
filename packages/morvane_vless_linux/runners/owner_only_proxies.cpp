/*
 * Rewrites an engine configuration built for proxy-only mode so that its local proxies are reached
 * only through fronts the host opens for its own user, and keeps those fronts and a private socket
 * directory alive while the engine runs. guardForThisUser first makes a locked per-run directory:
 * makeSocketDirectory, under the parent's lock, clears away ended runs. It hands that directory to
 * planOwnerOnlyProxies, which moves HTTP inbounds and the stats API onto unix sockets there and
 * SOCKS inbounds onto free loopback ports with a fresh password. It then opens one front per
 * planned port, plus one for the API. All of these go into a HeldProxies, whose destruction closes
 * the fronts, then removes the directory, then drops its lock.
 */
#include "owner_only_proxies.h"

#include "kelvra/system/paths.h"
#include "kelvra/system/private_runtime_dir.h"
#include "kelvra/system/unique_fd.h"
#include "kelvra/xraycore/engine_config.h"
#include "kelvra/xraycore/stats_api_routing.h"
#include "plugin_debug_log.h"
#include "probe_request.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

using Json = nlohmann::ordered_json;

// SOCKS inbounds are moved here, onto a port of their own; the per-run account, not the address,
// is what keeps other users out.
constexpr const char *engineLoopback = "127.0.0.1";
// Any destination will do: the API inbound hands every connection to the API.
constexpr const char *statsConnectTarget = "127.0.0.1:1";
constexpr const char *statsClientSocket = "stats.sock";
// The engine's own API inbound listens on this socket in the same directory, and the stats front
// forwards to it.
constexpr const char *engineStatsSocket = "api.sock";
// Tag of the API inbound that is added when the configuration has an api section but no API
// inbound of its own.
constexpr const char *addedStatsTag = "api-local";

// Accepts a JSON integer, or a string that is wholly a decimal number: "1080" gives 1080, while
// "1080 " and "80-90" give nothing because from_chars must consume every character. A missing
// port, a port of another type, or a value outside 1..65535 also gives nothing.
std::optional<int> portOf(const Json &inbound)
{
    const Json port = inbound.value("port", Json());
    int value = 0;
    if (port.is_number_integer()) {
        value = port.get<int>();
    } else if (port.is_string()) {
        const std::string text = port.get<std::string>();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

// Returns an empty string when the value is not an object, lacks the key, or holds a non-string,
// so callers treat an empty tag as no tag.
std::string textOf(const Json &object, const char *key)
{
    const Json value = object.is_object() ? object.value(key, Json()) : Json();
    return value.is_string() ? value.get<std::string>() : std::string();
}

// An HTTP inbound on a unix socket path that keeps the given tag, so that any routing bound to
// that tag still sends its traffic to the API.
Json statsInbound(const std::string &tag, const std::filesystem::path &socket)
{
    return Json {{"tag", tag}, {"listen", socket.string()}, {"protocol", "http"}, {"settings", Json::object()}};
}

// Creates routing, with domainStrategy AsIs, and an empty rules array when either is missing or
// has the wrong type.
void routeToApi(Json &config, const std::string &inboundTag, const std::string &apiTag)
{
    if (!config.contains("routing") || !config["routing"].is_object()) {
        config["routing"] = Json {{"domainStrategy", "AsIs"}};
    }
    Json &routing = config["routing"];
    if (!routing.contains("rules") || !routing["rules"].is_array()) {
        routing["rules"] = Json::array();
    }
    // The new rule is placed first, ahead of every existing rule, so none of those can catch the
    // inbound's traffic; rules [A, B] become [api-rule, A, B].
    Json rules = Json::array();
    rules.push_back(Json {{"type", "field"}, {"inboundTag", {inboundTag}}, {"outboundTag", apiTag}});
    for (Json &rule : routing["rules"]) {
        rules.push_back(std::move(rule));
    }
    routing["rules"] = std::move(rules);
}

// Only entries whose names start with this prefix are treated as run directories by
// removeEndedRuns.
constexpr std::string_view runDirectoryPrefix = "proxy-";

// A directory's own lock (flock on the directory): held by the run that uses it, for as long as it
// runs, and on the runs' parent while one is made or cleared away.
kelvra::UniqueFd lockDirectory(const std::filesystem::path &directory, bool wait)
{
    // O_NOFOLLOW and O_DIRECTORY make a symlink or a non-directory fail here, returning the
    // invalid descriptor.
    kelvra::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
        return opened;
    }
    // flock is retried when a signal interrupts it; with wait false, LOCK_NB makes it return at
    // once while another process holds the lock.
    int locked;
    do {
        locked = ::flock(opened.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    // When the lock is not taken, the opened descriptor is closed on return and the caller gets an
    // invalid one.
    return locked == 0 ? std::move(opened) : kelvra::UniqueFd();
}

// Removes the directories of runs that ended without removing their own (a host killed during a
// start): this user's directories whose lock nobody holds. Called with the parent's lock held, so
// no run is between making its directory and locking it.
void removeEndedRuns(const std::filesystem::path &parent)
{
    // Any error from the iterator is ignored: an unreadable parent simply yields no entries.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        // lstat keeps a symlink named proxy-... from being followed; only real directories owned
        // by the effective user are considered.
        struct stat info { };
        if (name.rfind(runDirectoryPrefix, 0) != 0 || ::lstat(entry.path().c_str(), &info) != 0
            || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        // The probe lock is a temporary and is dropped straight after the check. Only the parent's
        // lock, held by the caller, keeps a new run from appearing here meanwhile.
        if (lockDirectory(entry.path(), false).valid()) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
            pluginLog().info("Removed the proxy sockets' directory of a run that has ended: " + name);
        }
    }
}

// A fresh directory only this user can enter, for the engine's sockets, locked for the run: in the
// user's private runtime directory (as the single-instance lock finds it), or in the private
// fallback under /tmp when the first one's paths would not fit a socket address.
struct RunDirectory {
    // Set by mkdtemp, so its last component is "proxy-" followed by six generated characters.
    std::filesystem::path path;
    // Held for as long as the run lasts; HeldProxies destroys it only after the directory has been
    // removed.
    kelvra::UniqueFd lock;
};

// Nothing when no place would do, with why in *why (each place tried, and what failed there).
std::optional<RunDirectory> makeSocketDirectory(std::string *why)
{
    // On Linux sun_path is 108 bytes, so the pattern may have at most 92 characters; that leaves
    // 16 for a slash, a socket name such as api.sock or http-3.sock, and the terminating NUL.
    // Because mkdtemp keeps the pattern's length, a pattern that fits gives a directory path that
    // fits.
    const std::size_t longestName = sizeof(sockaddr_un::sun_path) - 16;
    std::vector<std::filesystem::path> places;
    std::vector<std::string> problems;
    const char *given = std::getenv("XDG_RUNTIME_DIR");
    // Tries the runtime directory named by XDG_RUNTIME_DIR, then the one found with none given.
    // Each success yields a "kelvra" subdirectory; duplicate places and duplicate problems are
    // kept only once.
    for (const char *runtime : {given, static_cast<const char *>(nullptr)}) {
        const auto found = kelvra::paths::privateRuntimeDirectory(runtime);
        if (!found.path) {
            if (std::find(problems.begin(), problems.end(), found.problem) == problems.end()) {
                problems.push_back(found.problem);
            }
        } else if (std::find(places.begin(), places.end(), *found.path / "kelvra") == places.end()) {
            places.push_back(*found.path / "kelvra");
        }
    }
    const auto failedAt = [&problems](const std::filesystem::path &place, const std::string &what) {
        problems.push_back(place.string() + ": " + what);
    };
    for (const auto &place : places) {
        // "<place>/proxy-XXXXXX"; mkdtemp replaces the X's in this buffer, which then holds the
        // new directory's path.
        std::string pattern = (place / (std::string(runDirectoryPrefix) + "XXXXXX")).string();
        if (pattern.size() > longestName) {
            failedAt(place, "too long a path for a socket address");
            continue;
        }
        if (!kelvra::paths::ensurePrivateDir(place)) {
            failedAt(place, "not a directory of this user's that can be made private");
            continue;
        }
        // Waits while another host is making or clearing a run under this place. The lock is held
        // until this iteration ends, which is after the new directory has its own lock, so no
        // concurrent removeEndedRuns can find the directory unlocked.
        const kelvra::UniqueFd making = lockDirectory(place, true);
        if (!making.valid()) {
            failedAt(place, std::string("cannot be locked: ") + std::strerror(errno));
            continue;
        }
        // Runs only while the parent's lock is held, as removeEndedRuns requires.
        removeEndedRuns(place);
        if (::mkdtemp(pattern.data()) == nullptr) {
            failedAt(place, std::string("no directory can be made in it: ") + std::strerror(errno));
            continue;
        }
        // A non-blocking lock on a directory that was just made.
        RunDirectory made {pattern, lockDirectory(pattern, false)};
        if (made.lock.valid()) {
            return made;
        }
        // The unlocked new directory is removed, and the next place is tried.
        failedAt(place, std::string("its new directory cannot be locked: ") + std::strerror(errno));
        std::error_code ignored;
        std::filesystem::remove_all(made.path, ignored);
    }
    *why = problems.empty() ? std::string("no place was found") : problems.front();
    // The first problem was put into *why just above; the rest are appended with "; " between
    // them, so problems A and B read "A; B".
    for (std::size_t i = 1; i < problems.size(); ++i) {
        *why += "; " + problems[i];
    }
    return std::nullopt;
}

// The fronts and the directory of one run; the directory goes with them, then its lock.
struct HeldProxies {
    // Declared before fronts, so it is destroyed after them; its lock is therefore released only
    // once the destructor's body has removed the directory.
    RunDirectory directory;
    std::vector<std::unique_ptr<OwnerOnlyFront>> fronts;

    // The fronts are closed before their sockets' directory is removed.
    ~HeldProxies()
    {
        fronts.clear();
        std::error_code ignored;
        std::filesystem::remove_all(directory.path, ignored);
    }
};

} // namespace

// Parsing with exceptions off yields a discarded value for bad text, which the object check turns
// into an error. Each SOCKS or HTTP inbound becomes one planned front, and the first API inbound
// becomes the stats socket; every other inbound is dropped and reported in notServed.
OwnerOnlyPlan planOwnerOnlyProxies(std::string_view builtConfig, const OwnerOnlyPlanInputs &inputs)
{
    OwnerOnlyPlan plan;
    Json config = Json::parse(builtConfig, nullptr, false);
    if (!config.is_object()) {
        plan.error = "Invalid XRay config JSON";
        return plan;
    }

    // Set only when the api section exists and has a non-empty string tag; its listen address is
    // removed either way.
    std::optional<std::string> apiTag;
    if (config.contains("api") && config["api"].is_object()) {
        // The API is served below, on a socket of ours; an address of its own would be open to all.
        config["api"].erase("listen");
        if (const std::string tag = textOf(config["api"], "tag"); !tag.empty()) {
            apiTag = tag;
        }
    }
    // The inbound tags that statsApiInboundTags reports for the stats API; only a dokodemo-door
    // inbound with one of these tags is turned into the stats socket.
    const std::set<std::string> apiTags = kelvra::xraycore::statsApiInboundTags(config);

    Json kept = Json::array();
    // A copy of the inbounds; each one is changed as a copy in the loop and gathered in kept,
    // which replaces the original list at the end.
    const Json inbounds
        = config.contains("inbounds") && config["inbounds"].is_array() ? config["inbounds"] : Json::array();
    std::size_t index = 0;
    for (Json inbound : inbounds) {
        // Counts every inbound, including the ones left out, so "http-2.sock" belongs to the third
        // inbound of the configuration.
        const std::string position = std::to_string(index++);
        const std::string tag = textOf(inbound, "tag");
        const std::string name = tag.empty() ? "inbound " + position : "inbound \"" + tag + "\"";
        const std::string protocol = kelvra::xraycore::protocolOf(inbound).value_or("");
        if (protocol == "socks" || protocol == "http") {
            const auto port = portOf(inbound);
            if (!port) {
                plan.error = "The local proxy " + name + " has no port to serve it on";
                return plan;
            }
            // Writes the protocol back as protocolOf returned it.
            inbound["protocol"] = protocol;
            if (protocol == "socks") {
                // Each SOCKS inbound gets its own engine port and its own account: two separate
                // secret() calls make the user and the password.
                const auto enginePort = inputs.freePort();
                if (!enginePort) {
                    plan.error = "No free local port for the proxy core";
                    return plan;
                }
                FrontUpstream upstream;
                upstream.kind = FrontUpstream::Kind::socksPassword;
                upstream.tcpPort = *enginePort;
                upstream.user = inputs.secret();
                upstream.password = inputs.secret();
                Json settings = inbound.value("settings", Json::object());
                if (!settings.is_object()) {
                    settings = Json::object();
                }
                settings["auth"] = "password";
                settings["accounts"] = Json::array({Json {{"user", upstream.user}, {"pass", upstream.password}}});
                // UDP datagrams would reach the engine without the password.
                settings["udp"] = false;
                settings.erase("ip");
                inbound["settings"] = std::move(settings);
                // The engine listens on loopback at the new port; the front on the configuration's
                // port forwards to it using the account in upstream.
                inbound["listen"] = engineLoopback;
                inbound["port"] = *enginePort;
                plan.fronts.push_back({*port, std::move(upstream)});
            } else {
                FrontUpstream upstream;
                upstream.kind = FrontUpstream::Kind::unixStream;
                // The listen address becomes a unix socket path in the private directory, so the
                // port is erased.
                upstream.unixPath = inputs.socketDirectory / ("http-" + position + ".sock");
                inbound["listen"] = upstream.unixPath.string();
                inbound.erase("port");
                plan.fronts.push_back({*port, std::move(upstream)});
            }
            kept.push_back(std::move(inbound));
        } else if (protocol == "dokodemo-door" && apiTags.count(tag) != 0 && !plan.statsSocket) {
            plan.statsSocket = inputs.socketDirectory / engineStatsSocket;
            kept.push_back(statsInbound(tag, *plan.statsSocket));
        } else {
            // An inbound tagged "dns-in" with protocol dokodemo-door that is not an API inbound
            // gives: Proxy-only mode does not serve inbound "dns-in" (dokodemo-door): ...
            plan.notServed.push_back("Proxy-only mode does not serve " + name + " ("
                + (protocol.empty() ? std::string("no protocol") : protocol)
                + "): only this user's HTTP and SOCKS proxies are served");
        }
    }
    // The api section named an API tag, but no inbound served it. An inbound tagged api-local is
    // added, and a routing rule placed ahead of the others sends its traffic to that tag.
    if (apiTag && !plan.statsSocket) {
        plan.statsSocket = inputs.socketDirectory / engineStatsSocket;
        kept.push_back(statsInbound(addedStatsTag, *plan.statsSocket));
        routeToApi(config, addedStatsTag, *apiTag);
    }
    config["inbounds"] = std::move(kept);
    plan.engineConfig = config.dump();
    return plan;
}

// Reads 16 bytes from getrandom, looping over short reads, and writes each one as two lowercase
// hex digits, high half first: byte 0x3c gives "3c". The result is always 32 characters.
std::string randomSecret()
{
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const auto got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0) {
            std::abort(); // the kernel's random source is always there; never run with a weak password
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Returns the text unchanged when it does not parse as an object with an inbounds array. Otherwise
// every HTTP inbound on that port gets exactly this one account in place of any others, with its
// other settings kept, and the re-dumped JSON is returned.
std::string requireProxyAccount(
    const std::string &config, int port, const std::string &user, const std::string &password)
{
    Json parsed = Json::parse(config, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("inbounds") || !parsed["inbounds"].is_array()) {
        return config;
    }
    for (Json &inbound : parsed["inbounds"]) {
        if (inbound.is_object() && kelvra::xraycore::protocolOf(inbound).value_or("") == "http"
            && portOf(inbound) == port) {
            Json settings = inbound.value("settings", Json::object());
            if (!settings.is_object()) {
                settings = Json::object();
            }
            settings["accounts"] = Json::array({Json {{"user", user}, {"pass", password}}});
            inbound["settings"] = std::move(settings);
        }
    }
    return parsed.dump();
}

GuardedProxies guardForThisUser(const std::string &builtConfig)
{
    GuardedProxies guarded;
    std::string noDirectory;
    auto made = makeSocketDirectory(&noDirectory);
    if (!made) {
        guarded.error = "No private directory for the proxy core's sockets: " + noDirectory;
        return guarded;
    }
    // The path is copied before made is moved into held, because it is used for the plan and the
    // stats socket below.
    const std::filesystem::path directory = made->path;
    // Shared so that each early return below destroys it, closing any fronts already open and
    // removing the directory. Through keepAlive, the HeldProxies destructor still runs when the
    // last owner releases it.
    auto held = std::make_shared<HeldProxies>();
    held->directory = std::move(*made);

    OwnerOnlyPlanInputs inputs {directory, freeLocalPort, randomSecret};
    OwnerOnlyPlan plan = planOwnerOnlyProxies(builtConfig, inputs);
    if (plan.error) {
        guarded.error = plan.error;
        return guarded;
    }
    for (const std::string &line : plan.notServed) {
        pluginLog().info(line);
    }
    // Each front is given the effective uid as the only user whose connections it passes on.
    const uid_t owner = ::geteuid();
    for (FrontedInbound &fronted : plan.fronts) {
        std::string why;
        auto front = OwnerOnlyFront::listenOnLoopback(fronted.publicPort, std::move(fronted.upstream), owner, &why);
        if (!front) {
            guarded.error = why;
            return guarded;
        }
        // The raw listening descriptor is only valid while keepAlive, which owns the front, is
        // alive.
        guarded.desktopListeners.push_back(front->listeningSocket());
        held->fronts.push_back(std::move(front));
    }
    // The stats front listens on stats.sock and reaches api.sock with an HTTP CONNECT to
    // statsConnectTarget.
    if (plan.statsSocket) {
        FrontUpstream upstream;
        upstream.kind = FrontUpstream::Kind::unixHttpConnect;
        upstream.unixPath = *plan.statsSocket;
        upstream.connectTarget = statsConnectTarget;
        const std::filesystem::path client = directory / statsClientSocket;
        std::string why;
        auto front = OwnerOnlyFront::listenOnPath(client, std::move(upstream), owner, &why);
        if (!front) {
            guarded.error = why;
            return guarded;
        }
        held->fronts.push_back(std::move(front));
        guarded.statsServer = "unix://" + client.string();
    }
    // Success fills engineConfig, socketDirectory and keepAlive together; error stays empty.
    guarded.engineConfig = std::move(plan.engineConfig);
    guarded.socketDirectory = directory;
    guarded.keepAlive = std::move(held);
    return guarded;
}

} // namespace morvane_vless_linux
