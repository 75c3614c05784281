#include "features/importserver/vless_link.h"

#include <QUrl>
#include <algorithm>
#include <map>

namespace kelvra::importserver {

using vpn::Json;
using vpn::TransportKind;
using vpn::TransportProfile;

namespace {

// Only ASCII letters change; the bytes of other UTF-8 characters pass through untouched.
std::string asciiLower(std::string_view text)
{
    std::string lowered(text);
    for (auto &c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// -1 marks a character that is not a hex digit, which percentDecode treats as a broken escape.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Strict percent-decoding: a malformed escape or bytes that are not UTF-8 give nothing.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '%') {
            // An escape needs two characters after the '%'. For "%4" at the end, index 0 plus 2
            // reaches the size, and decoding fails.
            if (index + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexDigit(text[index + 1]);
            const int low = hexDigit(text[index + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<char>(high * 16 + low));
            index += 2;
        } else if (c == '+' && plusIsBlank) {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const QString decoded = QString::fromUtf8(raw);
    // QString::fromUtf8 replaces invalid sequences, so encoding the result back differs from the
    // raw bytes exactly when they were not UTF-8; "%FF" fails this way. The raw bytes are
    // returned.
    if (decoded.toUtf8() != raw) {
        return std::nullopt;
    }
    return bytes;
}

// The host and port as the link writes them, between the user and the path.
std::string_view writtenHostAndPort(std::string_view link)
{
    auto authority = link.substr(std::string_view("vless://").size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

bool isIpv6LiteralCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The host exactly as the link writes it (before any reading as an address), with its
// percent-escapes decoded; nothing when an escape is malformed. An IPv6 literal has one reading and
// names an address only: a zone ("%eth0") names an interface of the computer that reads it, which a
// server address has no use for, and the "v1." form names no address at all.
std::optional<std::string> writtenHost(std::string_view link)
{
    const auto host = writtenHostAndPort(link);
    // A bracketed literal keeps its brackets. A missing ']' is refused, and so is any character
    // inside other than hex digits, ':' and '.', such as a zone's '%' or the 'v' of
    // "[v1.fe80::1]".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos
            || !std::all_of(
                host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(close), isIpv6LiteralCharacter)) {
            return std::nullopt;
        }
        return std::string(host.substr(0, close + 1));
    }
    // With no colon, rfind gives npos and the whole text is kept; writtenPort refuses the missing
    // port separately.
    return percentDecode(host.substr(0, host.rfind(':')), false);
}

bool allDigits(std::string_view text, bool hex)
{
    return std::all_of(text.begin(), text.end(), [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

// A host whose last label is a number: address parsers read it as an IPv4 address, in decimal,
// octal ("010") or hexadecimal ("0xCB"), with one to four parts.
bool endsInNumber(std::string_view host)
{
    // The trailing dot is dropped, so "203.0.113.1." still ends in a number and then fails
    // isDottedQuad.
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    const auto dot = host.rfind('.');
    const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // A bare "0x" counts, because allDigits of an empty tail is true. "0xcb.example" does not
    // count, since its last label is "example".
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return allDigits(last.substr(2), true);
    }
    return !last.empty() && allDigits(last, false);
}

// Four decimal parts from 0 to 255 without leading zeros: the one form every reader agrees on.
bool isDottedQuad(std::string_view host)
{
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const auto part = host.substr(0, dot);
        // Three digits at most keeps stoi in range. "0" is allowed but "010" is not, and
        // "203.0.113.1." fails on its empty fifth part.
        if (part.empty() || part.size() > 3 || !allDigits(part, false) || (part.size() > 1 && part[0] == '0')
            || std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        host.remove_prefix(dot + 1);
    }
}

// The port exactly as the link writes it: 1 to 65535 in plain decimal digits, without a leading
// zero. (The URL parser reads a longer run of digits modulo 2^64, so 18446744073709551617 would
// dial port 1.)
std::optional<int> writtenPort(std::string_view link)
{
    auto hostAndPort = writtenHostAndPort(link);
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        const auto close = hostAndPort.find(']');
        // For a bracketed host, everything up to ']' is removed. Without ']', everything is
        // removed, and the empty rest is refused below.
        hostAndPort.remove_prefix(close == std::string_view::npos ? hostAndPort.size() : close + 1);
    } else {
        const auto colon = hostAndPort.rfind(':');
        hostAndPort.remove_prefix(colon == std::string_view::npos ? hostAndPort.size() : colon);
    }
    if (hostAndPort.empty() || hostAndPort.front() != ':') {
        return std::nullopt;
    }
    const auto digits = hostAndPort.substr(1);
    // Five digits at most keeps stoi in range. A leading zero refuses "0", "00" and "0443".
    // "65536" passes here and fails the range check below.
    if (digits.empty() || digits.size() > 5 || !allDigits(digits, false) || digits.front() == '0') {
        return std::nullopt;
    }
    const int port = std::stoi(std::string(digits));
    if (port > 65535) {
        return std::nullopt;
    }
    return port;
}

using Parameters = std::map<std::string, std::string>;

std::optional<Parameters> parseQuery(std::string_view query)
{
    Parameters parameters;
    std::size_t start = 0;
    // The <= reads the pair after the last '&', and also lets an empty query end as an empty map.
    // Empty pairs, as from "&&", are skipped.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const auto pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const auto equals = pair.find('=');
            auto name = percentDecode(pair.substr(0, equals), true);
            auto value
                = percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
            if (!name || !value) {
                return std::nullopt;
            }
            // A repeated name keeps its last value.
            parameters[*name] = *value;
        }
        start = end + 1;
    }
    return parameters;
}

std::optional<std::string> parameter(const Parameters &parameters, const char *name)
{
    auto found = parameters.find(name);
    if (found == parameters.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string parameterOr(const Parameters &parameters, const char *name, std::string fallback)
{
    // A parameter that is present but empty gives empty text, not the fallback, so "fp=" sets
    // fingerprint to "".
    return parameter(parameters, name).value_or(std::move(fallback));
}

Json directRanges()
{
    return Json::array({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"});
}

// Builds a fixed layout around the server: a local socks inbound, the vless outbound with one
// user, then direct and block outbounds. Routing sends the directRanges addresses direct and port
// 53 through the proxy.
Json buildConfig(const std::string &host, int port, Json user, Json streamSettings)
{
    Json config = Json::object();
    config["log"] = Json {{"loglevel", "warning"}};

    Json inbound = Json::object();
    inbound["tag"] = "socks-in";
    inbound["port"] = 10808;
    inbound["listen"] = "127.0.0.1";
    inbound["protocol"] = "socks";
    inbound["settings"] = Json {{"udp", true}, {"auth", "noauth"}};
    inbound["sniffing"] = Json {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}};
    config["inbounds"] = Json::array({inbound});

    Json server = Json::object();
    server["address"] = host;
    server["port"] = port;
    server["users"] = Json::array({std::move(user)});
    Json proxy = Json::object();
    proxy["tag"] = "proxy";
    proxy["protocol"] = "vless";
    proxy["settings"] = Json {{"vnext", Json::array({server})}};
    proxy["streamSettings"] = std::move(streamSettings);
    config["outbounds"] = Json::array({
        proxy,
        Json {{"tag", "direct"}, {"protocol", "freedom"}},
        Json {{"tag", "block"}, {"protocol", "blackhole"}},
    });

    Json directRule = Json::object();
    directRule["type"] = "field";
    directRule["ip"] = directRanges();
    directRule["outboundTag"] = "direct";
    Json dnsRule = Json::object();
    dnsRule["type"] = "field";
    dnsRule["port"] = "53";
    dnsRule["outboundTag"] = "proxy";
    Json routing = Json::object();
    routing["domainStrategy"] = "IPIfNonMatch";
    routing["rules"] = Json::array({directRule, dnsRule});
    config["routing"] = std::move(routing);
    return config;
}

} // namespace

std::optional<TransportProfile> parseVlessLink(std::string_view link)
{
    // Blanks are trimmed with QChar::isSpace before anything else, so pasted no-break or
    // ideographic spaces do no harm.
    const QString text = withoutSurroundingBlanks(QString::fromUtf8(link.data(), static_cast<qsizetype>(link.size())));
    const std::string trimmed = text.toStdString();
    if (asciiLower(std::string_view(trimmed).substr(0, 8)) != "vless://") {
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }

    // The user is taken still encoded and decoded strictly, so "%G1" is refused and "a%2Fb%40c"
    // becomes "a/b@c".
    auto userId = percentDecode(url.userInfo(QUrl::FullyEncoded).toStdString(), false);
    const std::string host = url.host(QUrl::FullyDecoded).toStdString();
    // The port the link writes, which the URL parser must have read the same way.
    const auto writtenPortNumber = writtenPort(trimmed);
    // url.port(0) gives 0 when there is no port, which never equals a written port. The port must
    // also match QUrl's reading.
    if (!userId || userId->empty() || host.empty() || !writtenPortNumber || *writtenPortNumber != url.port(0)) {
        return std::nullopt;
    }
    const int port = *writtenPortNumber;
    // The URL parser reads numeric hosts leniently (octal, hexadecimal, fewer parts); a link
    // must dial the host it names, so only the plain dotted quad may be written as a number.
    const auto written = writtenHost(trimmed);
    // This checks the host as written, not QUrl's reading. "0xCB.0.113.1" ends in a number and is
    // not a dotted quad, so it is refused, while "edge-1.example" is kept as a name.
    if (!written || (endsInNumber(*written) && !isDottedQuad(*written))) {
        return std::nullopt;
    }

    auto parameters = parseQuery(url.query(QUrl::FullyEncoded).toStdString());
    if (!parameters) {
        return std::nullopt;
    }
    // A missing type means tcp and a missing security means none. Both are lower-cased, so "WS"
    // and "REALITY" are accepted.
    const std::string type = asciiLower(parameterOr(*parameters, "type", "tcp"));
    const std::string security = asciiLower(parameterOr(*parameters, "security", "none"));

    auto fragment = percentDecode(url.fragment(QUrl::FullyEncoded).toStdString(), false);
    if (!fragment) {
        return std::nullopt;
    }
    // An empty or missing fragment names the profile after the host.
    const std::string displayName = fragment->empty() ? host : *fragment;

    Json user = Json::object();
    user["id"] = *userId;
    user["encryption"] = "none";

    TransportKind kind;
    Json stream = Json::object();
    // The type is not read here, so "type=grpc" still builds network tcp.
    if (security == "reality") {
        const auto publicKey = parameter(*parameters, "pbk");
        if (!publicKey || publicKey->empty()) {
            return std::nullopt;
        }
        kind = TransportKind::vlessReality;
        Json reality = Json::object();
        reality["show"] = false;
        reality["fingerprint"] = parameterOr(*parameters, "fp", "chrome");
        reality["serverName"] = parameterOr(*parameters, "sni", "");
        reality["publicKey"] = *publicKey;
        reality["shortId"] = parameterOr(*parameters, "sid", "");
        reality["spiderX"] = parameterOr(*parameters, "spx", "/");
        stream["network"] = "tcp";
        stream["security"] = "reality";
        stream["realitySettings"] = std::move(reality);
        // No flow gives the vision default, "flow=" leaves the key out, and any other value is
        // copied.
        const auto flow = parameter(*parameters, "flow");
        if (!flow) {
            user["flow"] = "xtls-rprx-vision";
        } else if (!flow->empty()) {
            user["flow"] = *flow;
        }
    } else if (type == "ws" && security == "tls") {
        kind = TransportKind::wsTlsCdn;
        const auto hostParameter = parameter(*parameters, "host");
        Json tls = Json::object();
        // serverName prefers sni, then the host parameter, then the link's host. The Host header
        // skips sni.
        tls["serverName"] = parameter(*parameters, "sni").value_or(hostParameter.value_or(host));
        tls["fingerprint"] = parameterOr(*parameters, "fp", "chrome");
        tls["allowInsecure"] = false;
        Json ws = Json::object();
        ws["path"] = parameterOr(*parameters, "path", "/");
        ws["headers"] = Json {{"Host", hostParameter.value_or(host)}};
        stream["network"] = "ws";
        stream["security"] = "tls";
        stream["tlsSettings"] = std::move(tls);
        stream["wsSettings"] = std::move(ws);
    } else {
        // Every other pair is refused, such as TLS over tcp or grpc, or a websocket without TLS.
        return std::nullopt;
    }

    TransportProfile profile;
    // The id uses QUrl's host, lower-cased and without brackets: "Edge.Example.NET:65535" gives
    // "link-edge.example.net-65535". ImportedServers treats equal ids as one server.
    profile.id = "link-" + host + "-" + std::to_string(port);
    profile.kind = kind;
    profile.host = host;
    // sni is only the parameter itself, so a server name taken from the host parameter leaves it
    // empty.
    profile.sni = parameter(*parameters, "sni");
    profile.region = displayName;
    profile.isPrivate = true;
    profile.label = "";
    profile.config = buildConfig(host, port, std::move(user), std::move(stream));
    return profile;
}

bool isBlank(QChar c)
{
    // Counts Unicode white space such as U+00A0, U+3000 and U+2028, not only ASCII blanks.
    return c.isSpace();
}

QString withoutSurroundingBlanks(const QString &text)
{
    qsizetype first = 0;
    qsizetype end = text.size();
    while (first < end && isBlank(text.at(first))) {
        ++first;
    }
    while (end > first && isBlank(text.at(end - 1))) {
        --end;
    }
    return text.mid(first, end - first);
}

bool looksLikeLink(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isBlank(text.at(start))) {
        ++start;
    }
    // Only leading blanks are skipped before the case-insensitive comparison, so "vless:/x" fails.
    return text.mid(start, 8).toLower() == QStringLiteral("vless://");
}

TextEditingValue CodeOrLinkFormatter::formatEditUpdate(
    const TextEditingValue &oldValue, const TextEditingValue &newValue) const
{
    const bool link = looksLikeLink(newValue.text);
    // Text that starts with the scheme is kept as typed; anything else is upper-cased as a code.
    const QString text = link ? newValue.text : newValue.text.toUpper();
    const int limit = link ? maxLinkLength : maxCodeLength;
    if (text.size() > limit) {
        // An edit over the limit is refused whole, and the old value comes back. The tests accept
        // 24 code characters but not 25, and a 1024-character link but not 1025.
        return oldValue;
    }
    TextEditingValue accepted = newValue;
    accepted.text = text;
    const int end = static_cast<int>(text.size());
    // The cursor moves only when the whole selection lies past the end: "a" with the cursor at 9
    // becomes "A" with the cursor at 1.
    if (std::min(accepted.selectionBase, accepted.selectionExtent) > end) {
        accepted.selectionBase = end;
        accepted.selectionExtent = end;
    }
    return accepted;
}

} // namespace kelvra::importserver
