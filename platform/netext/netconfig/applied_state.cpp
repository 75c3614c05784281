/*
 * Records the network changes that were applied (links, addresses, routes, rules, resolved DNS,
 * resolv.conf rewrites with their backups) in a versioned JSON file, and reads them back. save
 * turns each AppliedItem into an object with a "kind" key through the ToJson visitor and writes
 * the file atomically with mode 0600. load parses the file, checks the version and rebuilds each
 * item with itemFrom. itemFrom throws on any malformed field, and load turns that into unreadable.
 * remove deletes the file; setAside renames it so that a fresh state can be written.
 */
#include "applied_state.h"

#include "file_io.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace kelvra::netext {

namespace {

using Json = nlohmann::ordered_json;

// load reports any other version as unreadable, so a change to the layout needs a new number here.
constexpr int stateVersion = 1;

// Writes two lowercase digits per byte, high nibble first: byte 0x3A becomes "3a". The unsigned
// char loop variable keeps bytes of 0x80 and above from indexing with a negative value.
std::string toHex(const std::string &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

// Accepts only lowercase digits, as toHex writes them. An odd length, an uppercase digit or any
// other character throws, and load reports that as unreadable. Example: "4a" gives 4*16+10 = 74.
std::string fromHex(const std::string &hex)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        throw std::invalid_argument("not hex");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    }
    return bytes;
}

Json prefixJson(const Ipv4Prefix &prefix)
{
    return formatIpv4(prefix.address) + "/" + std::to_string(prefix.length);
}

// Splits at the first slash. A missing slash, a bad address, a non-numeric length (stoi throws) or
// a length outside 0..32 all throw.
Ipv4Prefix prefixFrom(const Json &json)
{
    const std::string text = json.get<std::string>();
    const auto slash = text.find('/');
    const auto address = parseIpv4Address(text.substr(0, slash));
    if (slash == std::string::npos || !address) {
        throw std::invalid_argument("bad prefix");
    }
    const int length = std::stoi(text.substr(slash + 1));
    if (length < 0 || length > 32) {
        throw std::invalid_argument("bad prefix length");
    }
    return {*address, length};
}

// Always "<address>/<length>", so that parseIpv6Prefix reads it back.
std::string formatIpv6(const Ipv6Prefix &prefix)
{
    const std::string text = formatPrefix(prefix);
    // Maps "default" to "::/0", and gives a bare address "/128": "fd00::1" becomes "fd00::1/128".
    if (text == "default") {
        return "::/0";
    }
    return text.find('/') == std::string::npos ? text + "/128" : text;
}

std::uint32_t addressFrom(const Json &json)
{
    const auto address = parseIpv4Address(json.get<std::string>());
    if (!address) {
        throw std::invalid_argument("bad address");
    }
    return *address;
}

// Reads an unsigned 64-bit number and rejects anything above Number's maximum instead of
// truncating it: a dport of 70000 throws for uint16_t.
template <typename Number> Number boundedFrom(const Json &json)
{
    const auto value = json.get<std::uint64_t>();
    if (value > std::numeric_limits<Number>::max()) {
        throw std::invalid_argument("number out of range");
    }
    return static_cast<Number>(value);
}

Json dnsJson(const PlannedDns &dns)
{
    Json servers = Json::array();
    for (const auto server : dns.servers) {
        servers.push_back(formatIpv4(server));
    }
    return {{"servers", servers}, {"domains", dns.routingDomains}, {"defaultRoute", dns.defaultRoute}};
}

// A missing key (at throws), a wrong JSON type or a bad server address throws.
PlannedDns dnsFrom(const Json &json)
{
    PlannedDns dns;
    for (const auto &server : json.at("servers")) {
        dns.servers.push_back(addressFrom(server));
    }
    dns.routingDomains = json.at("domains").get<std::vector<std::string>>();
    dns.defaultRoute = json.at("defaultRoute").get<bool>();
    return dns;
}

// One overload per AppliedItem alternative. Each writes the "kind" that itemFrom dispatches on.
// Optional fields are written only when set, and itemFrom's contains checks restore them.
struct ToJson {
    Json operator()(const LinkItem &item) const { return {{"kind", "link"}, {"name", item.name}}; }
    Json operator()(const AddressItem &item) const
    {
        return {{"kind", "address"}, {"address", prefixJson(item.address)}};
    }
    Json operator()(const RouteItem &item) const
    {
        Json json = {{"kind", "route"}, {"table", item.route.table}, {"to", prefixJson(item.route.destination)}};
        if (item.route.gateway) {
            json["via"] = formatIpv4(*item.route.gateway);
        }
        if (item.route.unreachable) {
            json["type"] = "unreachable";
        }
        return json;
    }
    Json operator()(const RuleItem &item) const
    {
        const PlannedRule &rule = item.rule;
        // family and action appear only for their non-default values (ipv6, unreachable). When
        // they are absent, itemFrom keeps the PlannedRule defaults.
        Json json = {{"kind", "rule"}, {"priority", rule.priority}, {"not", rule.invert}, {"table", rule.table}};
        if (rule.destination) {
            json["to"] = prefixJson(*rule.destination);
        }
        if (rule.uid) {
            json["uid"] = *rule.uid;
        }
        if (rule.suppressPrefixLength) {
            json["suppressPrefixLength"] = *rule.suppressPrefixLength;
        }
        if (rule.family == RuleFamily::ipv6) {
            json["family"] = "inet6";
        }
        if (rule.action == RuleAction::unreachable) {
            json["action"] = "unreachable";
        }
        if (rule.destination6) {
            json["to6"] = formatIpv6(*rule.destination6);
        }
        if (rule.ipProtocol) {
            json["ipproto"] = *rule.ipProtocol;
        }
        if (rule.destinationPort) {
            json["dport"] = *rule.destinationPort;
        }
        return json;
    }
    Json operator()(const ResolvedDnsItem &item) const
    {
        return {{"kind", "resolved"}, {"link", item.linkIndex}, {"dns", dnsJson(item.dns)}};
    }
    Json operator()(const ResolvConfItem &item) const
    {
        Json backup = {{"existed", item.backup.existed}, {"mode", item.backup.mode}};
        // Owner and group are stored only as a pair. itemFrom also restores them only when both
        // keys are present.
        if (item.backup.owner && item.backup.group) {
            backup["uid"] = *item.backup.owner;
            backup["gid"] = *item.backup.group;
        }
        // A backup holds either a symlink target or the file's bytes in hex, never both.
        if (item.backup.symlinkTarget) {
            backup["symlink"] = *item.backup.symlinkTarget;
        } else {
            backup["content"] = toHex(item.backup.content);
        }
        return {{"kind", "resolv.conf"}, {"path", item.path}, {"backup", backup}, {"written", toHex(item.written)},
            {"dns", dnsJson(item.dns)}};
    }
};

// Any unknown kind, missing key or wrongly typed value throws. The exception reaches load's catch.
AppliedItem itemFrom(const Json &json)
{
    const std::string kind = json.at("kind").get<std::string>();
    if (kind == "link") {
        return LinkItem {json.at("name").get<std::string>()};
    }
    if (kind == "address") {
        return AddressItem {prefixFrom(json.at("address"))};
    }
    if (kind == "route") {
        PlannedRoute route;
        route.table = json.at("table").get<std::uint32_t>();
        route.destination = prefixFrom(json.at("to"));
        if (json.contains("via")) {
            route.gateway = addressFrom(json.at("via"));
        }
        if (json.contains("type")) {
            if (json.at("type").get<std::string>() != "unreachable") {
                throw std::invalid_argument("unknown route type");
            }
            route.unreachable = true;
        }
        return RouteItem {route};
    }
    if (kind == "rule") {
        PlannedRule rule;
        rule.priority = json.at("priority").get<std::uint32_t>();
        rule.invert = json.at("not").get<bool>();
        rule.table = json.at("table").get<std::uint32_t>();
        if (json.contains("to")) {
            rule.destination = prefixFrom(json.at("to"));
        }
        if (json.contains("uid")) {
            rule.uid = json.at("uid").get<uid_t>();
        }
        if (json.contains("suppressPrefixLength")) {
            rule.suppressPrefixLength = json.at("suppressPrefixLength").get<std::uint32_t>();
        }
        if (json.contains("family")) {
            if (json.at("family").get<std::string>() != "inet6") {
                throw std::invalid_argument("unknown rule family");
            }
            rule.family = RuleFamily::ipv6;
        }
        if (json.contains("action")) {
            if (json.at("action").get<std::string>() != "unreachable") {
                throw std::invalid_argument("unknown rule action");
            }
            rule.action = RuleAction::unreachable;
        }
        if (json.contains("to6")) {
            const auto prefix = parseIpv6Prefix(json.at("to6").get<std::string>());
            if (!prefix) {
                throw std::invalid_argument("bad IPv6 prefix");
            }
            rule.destination6 = *prefix;
        }
        if (json.contains("ipproto")) {
            rule.ipProtocol = boundedFrom<std::uint8_t>(json.at("ipproto"));
        }
        if (json.contains("dport")) {
            rule.destinationPort = boundedFrom<std::uint16_t>(json.at("dport"));
        }
        return RuleItem {rule};
    }
    if (kind == "resolved") {
        return ResolvedDnsItem {json.at("link").get<int>(), dnsFrom(json.at("dns"))};
    }
    if (kind == "resolv.conf") {
        ResolvConfItem item;
        item.path = json.at("path").get<std::string>();
        const Json &backup = json.at("backup");
        item.backup.existed = backup.at("existed").get<bool>();
        item.backup.mode = backup.at("mode").get<unsigned>();
        // The same pair rule as on writing, with boundedFrom rejecting ids that do not fit uid_t
        // or gid_t.
        if (backup.contains("uid") && backup.contains("gid")) {
            item.backup.owner = boundedFrom<uid_t>(backup.at("uid"));
            item.backup.group = boundedFrom<gid_t>(backup.at("gid"));
        }
        if (backup.contains("symlink")) {
            item.backup.symlinkTarget = backup.at("symlink").get<std::string>();
        } else {
            item.backup.content = fromHex(backup.at("content").get<std::string>());
        }
        item.written = fromHex(json.at("written").get<std::string>());
        item.dns = dnsFrom(json.at("dns"));
        return item;
    }
    throw std::invalid_argument("unknown item kind " + kind);
}

} // namespace

AppliedStateFile::AppliedStateFile(std::filesystem::path path)
    : path_(std::move(path))
{
}

// Writes the whole list in one atomic write and returns whatever writeFileAtomically returns. An
// empty list still produces a file with an empty "items" array.
int AppliedStateFile::save(const std::vector<AppliedItem> &items) const
{
    Json list = Json::array();
    for (const AppliedItem &item : items) {
        list.push_back(std::visit(ToJson {}, item));
    }
    const Json state = {{"version", stateVersion}, {"items", list}};
    return writeFileAtomically(path_, state.dump(2) + "\n", 0600);
}

// ENOENT means no state was ever saved (absent). Every other read error, parse error, version
// mismatch or bad item gives unreadable.
AppliedStateFile::Load AppliedStateFile::load(std::vector<AppliedItem> &items) const
{
    std::string text;
    const int error = readFile(path_, text);
    if (error == ENOENT) {
        return Load::absent;
    }
    if (error != 0) {
        return Load::unreadable;
    }
    try {
        const Json state = Json::parse(text);
        if (state.at("version").get<int>() != stateVersion) {
            return Load::unreadable;
        }
        // Items are collected locally, so the caller's vector changes only when every entry has
        // parsed.
        std::vector<AppliedItem> loaded;
        for (const Json &item : state.at("items")) {
            loaded.push_back(itemFrom(item));
        }
        items = std::move(loaded);
        return Load::loaded;
    } catch (const std::exception &) {
        return Load::unreadable;
    }
}

void AppliedStateFile::remove() const
{
    // Errors are ignored, so removing a file that is not there does nothing.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void AppliedStateFile::setAside() const
{
    std::error_code ignored;
    // Replaces any earlier ".unreadable" file at that path. Failures are ignored.
    std::filesystem::rename(path_, std::filesystem::path(path_.string() + ".unreadable"), ignored);
}

} // namespace kelvra::netext
