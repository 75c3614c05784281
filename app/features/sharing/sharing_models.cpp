/*
 * Parses the backend's sharing answers into typed values using per-key rules, builds the proxy
 * configuration the host's sharing mode runs, and derives a region from a locale name. The
 * anonymous helpers decide how each key is read: a missing or mistyped text becomes a fallback or
 * nothing, and only optionalText tells an absent key apart from one of the wrong type.
 * SharingStatus::fromJson turns an incomplete answer into not sharing but a malformed one into
 * nothing, so callers can treat nothing as an answer they cannot use.
 */
#include "features/sharing/sharing_models.h"

#include <QLocale>
#include <algorithm>
#include <cctype>
#include <cstdint>

namespace kelvra::sharing {

namespace {

// A text value, null as an empty text; nothing for any other type.
std::optional<std::string> optionalText(const Json &body, const char *key)
{
    // Absent and null both give an empty text, so a missing key never rejects the answer; only a
    // present non-text value, such as 7, does.
    auto value = body.find(key);
    if (value == body.end() || value->is_null()) {
        return std::string();
    }
    if (!value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Any missing or non-text value gives the fallback, so {"label":3} reads as the fallback without
// failing.
std::string textOr(const Json &body, const char *key, std::string fallback)
{
    auto value = body.find(key);
    return value != body.end() && value->is_string() ? value->get<std::string>() : fallback;
}

std::optional<std::string> textIfPresent(const Json &body, const char *key)
{
    auto value = body.find(key);
    if (value == body.end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Only a JSON boolean true counts; "yes" or 1 read as false.
bool exactlyTrue(const Json &body, const char *key)
{
    auto value = body.find(key);
    return value != body.end() && value->is_boolean() && value->get<bool>();
}

// An "id" of "" or 2 rejects the whole element, not just the field.
std::optional<std::string> nonEmptyId(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto id = value.find("id");
    if (id == value.end() || !id->is_string() || id->get_ref<const std::string &>().empty()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

// The rule's own keys are copied last, so a key it carries replaces the defaults; otherwise every
// rule matches only traffic arriving from the reverse-in tag.
Json reverseRule(Json rule)
{
    Json full = Json::object();
    full["type"] = "field";
    full["inboundTag"] = Json::array({"reverse-in"});
    for (auto &[key, value] : rule.items()) {
        full[key] = value;
    }
    return full;
}

} // namespace

// The reverse setting's tag "reverse-in" is the same tag every routing rule matches as its
// inbound, so the rules apply to traffic that comes back through the portal tunnel.
Json ProviderConfig::toJson() const
{
    Json realitySettings = Json::object();
    realitySettings["show"] = false;
    realitySettings["fingerprint"] = fingerprint;
    realitySettings["serverName"] = realityServerName;
    realitySettings["publicKey"] = realityPublicKey;
    realitySettings["shortId"] = realityShortId;
    realitySettings["spiderX"] = "/";

    Json toPortal = Json::object();
    toPortal["tag"] = "to-portal";
    toPortal["protocol"] = "vless";
    Json settings = Json::object();
    settings["address"] = portalHost;
    settings["port"] = portalPort;
    settings["id"] = uuid;
    settings["encryption"] = "none";
    settings["reverse"] = Json {{"tag", "reverse-in"}};
    toPortal["settings"] = settings;
    Json stream = Json::object();
    stream["network"] = "tcp";
    stream["security"] = "reality";
    stream["realitySettings"] = realitySettings;
    toPortal["streamSettings"] = stream;

    Json exit = Json::object();
    exit["tag"] = "exit";
    exit["protocol"] = "freedom";
    Json block = Json::object();
    block["tag"] = "block";
    block["protocol"] = "blackhole";

    // Rules are tried in order, so the three block rules sit before the final catch-all that sends
    // the rest to the exit outbound.
    Json rules = Json::array();
    rules.push_back(reverseRule(Json {
        {"ip",
            Json::array({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"})},
        {"outboundTag", "block"}}));
    rules.push_back(reverseRule(Json {
        {"domain", Json::array({"localhost", "domain:local", "domain:internal", "domain:home.arpa", "domain:lan"})},
        {"outboundTag", "block"}}));
    rules.push_back(
        reverseRule(Json {{"port", "25,110,143,465,587,993,995,6667,6881-6889"}, {"outboundTag", "block"}}));
    rules.push_back(reverseRule(Json {{"outboundTag", "exit"}}));

    Json config = Json::object();
    config["log"] = Json {{"loglevel", "warning"}};
    config["outbounds"] = Json::array({toPortal, exit, block});
    Json routing = Json::object();
    routing["domainStrategy"] = "IPIfNonMatch";
    routing["rules"] = rules;
    config["routing"] = routing;
    return config;
}

std::string ProviderConfig::toJsonString() const
{
    // Indented by two spaces; this text is what the engine sends as the start argument.
    return toJson().dump(2);
}

std::optional<SharingStatus> SharingStatus::fromJson(const Json &body)
{
    // A non-object body gives not sharing here, not nothing.
    if (!body.is_object()) {
        return notSharing();
    }
    auto sharing = body.find("sharing");
    auto host = body.find("portalHost");
    auto port = body.find("portalPort");
    auto uuid = body.find("uuid");
    // If any of these four keys is missing or mistyped the answer becomes not sharing, not
    // invalid. This covers sharing false and a port sent as the text "443".
    const bool complete = sharing != body.end() && sharing->is_boolean() && sharing->get<bool>() && host != body.end()
        && host->is_string() && port != body.end() && port->is_number_integer() && uuid != body.end()
        && uuid->is_string();
    if (!complete) {
        return notSharing();
    }
    // Reached only when the required keys are complete. A present reality key that is not text,
    // such as "realityShortId":7, makes the whole answer nothing.
    const auto publicKey = optionalText(body, "realityPublicKey");
    const auto shortId = optionalText(body, "realityShortId");
    const auto serverName = optionalText(body, "realityServerName");
    if (!publicKey || !shortId || !serverName) {
        return std::nullopt;
    }
    int people = 0;
    // A missing or null count stays 0. A non-integer such as "2" makes the answer nothing, and an
    // integer is clamped to 0..1'000'000, so -5 gives 0.
    if (auto count = body.find("peopleConnected"); count != body.end() && !count->is_null()) {
        if (!count->is_number_integer()) {
            return std::nullopt;
        }
        people = static_cast<int>(std::clamp<std::int64_t>(count->get<std::int64_t>(), 0, 1'000'000));
    }
    // Checked after the people count, so a port such as 0 or 70000 gives nothing even when every
    // other key was fine.
    const auto portNumber = port->get<std::int64_t>();
    if (portNumber < 1 || portNumber > 65535) {
        // A port no connection can use: the answer is not one this client can act on.
        return std::nullopt;
    }
    // fingerprint keeps its default, as the answer carries none.
    ProviderConfig config;
    config.portalHost = host->get<std::string>();
    config.portalPort = static_cast<int>(portNumber);
    config.uuid = uuid->get<std::string>();
    config.realityPublicKey = *publicKey;
    config.realityShortId = *shortId;
    config.realityServerName = *serverName;
    return SharingStatus {true, std::move(config), people};
}

std::optional<Invite> Invite::fromJson(const Json &value)
{
    auto id = nonEmptyId(value);
    if (!id) {
        return std::nullopt;
    }
    // An absent or mistyped label falls back to empty, the flags to false and code to nothing.
    return Invite {*id, textOr(value, "label", ""), exactlyTrue(value, "redeemed"), exactlyTrue(value, "revoked"),
        textIfPresent(value, "code")};
}

std::optional<ShareLink> ShareLink::fromJson(const Json &value)
{
    auto id = nonEmptyId(value);
    if (!id) {
        return std::nullopt;
    }
    return ShareLink {*id, textOr(value, "label", ""), exactlyTrue(value, "revoked"), textIfPresent(value, "url")};
}

SharingState SharingState::copyWith(std::optional<SharingRole> newRole, std::optional<SharingBlocked> newBlocked,
    bool clearBlocked, std::optional<int> newPeopleConnected) const
{
    // Works on a copy. clearBlocked wins over newBlocked when both are given, and an absent
    // argument leaves its field unchanged.
    SharingState next = *this;
    if (newRole) {
        next.role = *newRole;
    }
    if (clearBlocked) {
        next.blocked.reset();
    } else if (newBlocked) {
        next.blocked = newBlocked;
    }
    if (newPeopleConnected) {
        next.peopleConnected = *newPeopleConnected;
    }
    return next;
}

// For "en_US.UTF-8", the encoding after '.' and any modifier after '@' are cut, leaving "en_US".
// The first part "en" is always skipped, and "US" is returned as the first later part of exactly
// two letters, upper-cased; "de-at" gives "AT".
std::string countryFromLocale(std::string_view locale)
{
    locale = locale.substr(0, locale.find('.'));
    locale = locale.substr(0, locale.find('@'));
    bool first = true;
    std::size_t start = 0;
    // When start reaches size the loop reads one final empty part; it ends once start passes size
    // after the last separator.
    while (start <= locale.size()) {
        const std::size_t end = std::min(locale.find_first_of("_-", start), locale.size());
        const std::string_view part = locale.substr(start, end - start);
        if (!first && part.size() == 2) {
            std::string upper;
            for (const char c : part) {
                upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
            // A two-character part that is not two letters after upper-casing, such as "01", is
            // passed over and the search goes on.
            if (upper[0] >= 'A' && upper[0] <= 'Z' && upper[1] >= 'A' && upper[1] <= 'Z') {
                return upper;
            }
        }
        first = false;
        start = end + 1;
    }
    return {};
}

std::string deviceCountry()
{
    // QLocale::name gives a form like "de_AT", which the same parsing handles.
    return countryFromLocale(QLocale::system().name().toStdString());
}

} // namespace kelvra::sharing
