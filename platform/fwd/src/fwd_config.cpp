/*
 * Turns the forwarder's YAML configuration text into a Config, starting from the defaults set by
 * resetConfig. parseConfig loads one libyaml document, then forEachEntry walks the root mapping of
 * sections and, nested inside it, each section's mapping of keys. The sections() table maps each
 * section name to its keys, and each key to a Setter that checks the scalar and writes its Config
 * field. The first failure stops the walk and leaves a message with a line number in error; fields
 * set before it keep their new values. Parser and Document release libyaml's state on every return
 * path.
 */
#include "kelvra/fwd/fwd_config.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <climits>
#include <functional>
#include <set>
#include <vector>
#include <yaml.h>

namespace kelvra::fwd {

namespace {

// Longest scalar echoed in messages and accepted as an address text; longer values are shown cut
// to 64 characters plus "...".
constexpr std::size_t kMaxScalarLength = 64;
// PATH_MAX counts the terminating null byte, so a path text may be at most one byte shorter.
constexpr std::size_t kMaxPathLength = PATH_MAX - 1;

// loaded is set only after yaml_parser_load succeeds, so the destructor deletes only a filled
// document, and copying is barred so that happens once.
struct Document {
    yaml_document_t document {};
    bool loaded = false;
    Document() = default;
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;
    ~Document()
    {
        if (loaded) {
            yaml_document_delete(&document);
        }
    }
};

// Initialised on construction and deleted on destruction, so each early return in parseConfig
// frees the parser.
struct Parser {
    yaml_parser_t parser {};
    Parser() { yaml_parser_initialize(&parser); }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser() { yaml_parser_delete(&parser); }
};

std::string place(const yaml_node_t *node)
{
    return "line " + std::to_string(node->start_mark.line + 1);
}

std::string scalarText(const yaml_node_t *node)
{
    // Built from the stored length rather than up to a null byte, so an embedded null stays in the
    // text for setLogFile to catch.
    return std::string(reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length);
}

std::string shown(const std::string &text)
{
    return text.size() > kMaxScalarLength ? text.substr(0, kMaxScalarLength) + "..." : text;
}

// The whole text must be one decimal number: "12abc", " 12" and "+12" fail, and so does a value
// past long's range. Bounds are inclusive; for example an mtu of 500 against 576 to 65535 fails
// with "must lie in 576 to 65535, not 500". out is written only on success.
bool readInteger(const yaml_node_t *node, const std::string &key, long min, long max, int &out, std::string &error)
{
    std::string text = scalarText(node);
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        error = place(node) + ": \"" + key + "\" needs a whole number, not \"" + shown(text) + "\"";
        return false;
    }
    if (value < min || value > max) {
        error = place(node) + ": \"" + key + "\" must lie in " + std::to_string(min) + " to " + std::to_string(max)
            + ", not " + text;
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

using Setter = std::function<bool(const yaml_node_t *, const std::string &, Config &, std::string &)>;

// Binds a pointer to an int member and its bounds, so each integer key needs one table entry
// rather than its own function.
Setter integer(int Config::*field, long min, long max)
{
    return [=](const yaml_node_t *node, const std::string &key, Config &config, std::string &error) {
        return readInteger(node, key, min, max, config.*field, error);
    };
}

bool setPort(const yaml_node_t *node, const std::string &key, Config &config, std::string &error)
{
    int port = 0;
    // Port 0 is refused here, so a socksPort still 0 at the end of parseConfig means the key was
    // never given.
    if (!readInteger(node, key, 1, 65535, port, error)) {
        return false;
    }
    config.socksPort = static_cast<std::uint16_t>(port);
    return true;
}

bool setAddress(const yaml_node_t *node, const std::string &key, Config &config, std::string &error)
{
    std::string text = scalarText(node);
    in_addr address {};
    // The length is checked first; inet_pton with AF_INET takes only dotted-decimal addresses of
    // four parts.
    if (text.size() > kMaxScalarLength || inet_pton(AF_INET, text.c_str(), &address) != 1) {
        error = place(node) + ": \"" + key + "\" needs an IPv4 address, not \"" + shown(text) + "\"";
        return false;
    }
    config.socksAddress = text;
    config.socksAddressValue = ntohl(address.s_addr);
    return true;
}

bool setUdp(const yaml_node_t *node, const std::string &key, Config &config, std::string &error)
{
    std::string text = scalarText(node);
    // udpOverAssociate is already true by default, so this key can only confirm it.
    if (text != "udp") {
        error = place(node) + ": \"" + key + "\" must be 'udp' (UDP ASSOCIATE), not \"" + shown(text) + "\"";
        return false;
    }
    config.udpOverAssociate = true;
    return true;
}

bool setLogFile(const yaml_node_t *node, const std::string &key, Config &config, std::string &error)
{
    std::string text = scalarText(node);
    // Refuses an empty path, one longer than kMaxPathLength, and one holding a null byte.
    if (text.empty() || text.size() > kMaxPathLength || text.find('\0') != std::string::npos) {
        error = place(node) + ": \"" + key + "\" needs a file path";
        return false;
    }
    config.logFile = text;
    return true;
}

bool setLogLevel(const yaml_node_t *node, const std::string &key, Config &config, std::string &error)
{
    static const std::pair<const char *, LogLevel> levels[]
        = {{"debug", LogLevel::debug}, {"info", LogLevel::info}, {"warn", LogLevel::warn}, {"error", LogLevel::error}};
    std::string text = scalarText(node);
    // Matching is exact and case-sensitive, so "INFO" is refused.
    for (const auto &[name, level] : levels) {
        if (text == name) {
            config.logLevel = level;
            return true;
        }
    }
    error = place(node) + ": \"" + key + "\" must be debug, info, warn or error, not \"" + shown(text) + "\"";
    return false;
}

// Keys are found by a linear search in table order.
struct Section {
    const char *name;
    std::vector<std::pair<const char *, Setter>> keys;
};

const std::vector<Section> &sections()
{
    // Built once, on the first call; later calls return the same vector.
    static const std::vector<Section> all = {
        {"tunnel", {{"mtu", integer(&Config::mtu, 576, 65535)}}},
        {"socks5", {{"port", setPort}, {"address", setAddress}, {"udp", setUdp}}},
        {"misc",
            {{"task-stack-size", integer(&Config::taskStackSize, 4096, 16 * 1024 * 1024)},
                {"tcp-buffer-size", integer(&Config::tcpBufferSize, 1024, 16 * 1024 * 1024)},
                {"max-session-count", integer(&Config::maxSessionCount, 1, 1'000'000)},
                {"connect-timeout", integer(&Config::connectTimeoutMs, 1, 3'600'000)},
                {"tcp-read-write-timeout", integer(&Config::tcpReadWriteTimeoutMs, 1, 86'400'000)},
                {"udp-read-write-timeout", integer(&Config::udpReadWriteTimeoutMs, 1, 86'400'000)},
                {"log-file", setLogFile}, {"log-level", setLogLevel},
                {"limit-nofile", integer(&Config::limitNofile, 0, 1'048'576)}}},
    };
    return all;
}

// Walks one mapping, handing each scalar value to `handle` after checking the entry's shape.
template <typename Handle>
bool forEachEntry(
    yaml_document_t &document, const yaml_node_t *mapping, const std::string &where, Handle handle, std::string &error)
{
    // A scalar or sequence in place of a mapping is refused; a root that is a plain value fails
    // with "the configuration must hold keys and values".
    if (mapping->type != YAML_MAPPING_NODE) {
        error = place(mapping) + ": " + where + " must hold keys and values";
        return false;
    }
    // A fresh set for each mapping, so the same key may appear in two sections but not twice in
    // one.
    std::set<std::string> seen;
    for (yaml_node_pair_t *pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
        const yaml_node_t *key = yaml_document_get_node(&document, pair->key);
        const yaml_node_t *value = yaml_document_get_node(&document, pair->value);
        // Keys must be scalars, while values may be any node; each handler checks its own value's
        // shape.
        if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) {
            error = place(mapping) + ": malformed entry in " + where;
            return false;
        }
        std::string name = scalarText(key);
        if (!seen.insert(name).second) {
            error = place(key) + ": \"" + shown(name) + "\" given twice in " + where;
            return false;
        }
        if (!handle(key, name, value)) {
            return false;
        }
    }
    return true;
}

} // namespace

void resetConfig(Config &config)
{
    config.mtu = 1280;
    config.socksPort = 0;
    config.socksAddress.clear();
    config.socksAddressValue = 0;
    config.udpOverAssociate = true;
    config.taskStackSize = 20480;
    config.tcpBufferSize = 4096;
    config.maxSessionCount = 512;
    config.connectTimeoutMs = 5000;
    config.tcpReadWriteTimeoutMs = 300000;
    config.udpReadWriteTimeoutMs = 60000;
    config.logFile.clear();
    config.logLevel = LogLevel::warn;
    config.limitNofile = 65535;
}

bool parseConfig(std::string_view text, Config &config, std::string &error)
{
    // Defaults go in first, so keys the text leaves out keep them; runClaimed reads config.logFile
    // even when parsing fails.
    resetConfig(config);
    Parser parser;
    yaml_parser_set_input_string(&parser.parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    Document document;
    if (yaml_parser_load(&parser.parser, &document.document) == 0) {
        error = "line " + std::to_string(parser.parser.problem_mark.line + 1)
            + ": malformed YAML: " + (parser.parser.problem != nullptr ? parser.parser.problem : "unreadable text");
        return false;
    }
    document.loaded = true;
    const yaml_node_t *root = yaml_document_get_root_node(&document.document);
    // Empty text, or text holding only comments, loads a document with no root node.
    if (root == nullptr) {
        error = "the configuration is empty";
        return false;
    }
    bool ok = forEachEntry(
        document.document, root, "the configuration",
        [&](const yaml_node_t *key, const std::string &name, const yaml_node_t *value) {
            // sections() returns the same static vector each time, so the begin and end iterators
            // it gives belong together.
            auto section = std::find_if(
                sections().begin(), sections().end(), [&](const Section &candidate) { return name == candidate.name; });
            if (section == sections().end()) {
                error = place(key) + ": unknown section \"" + shown(name) + "\"";
                return false;
            }
            return forEachEntry(
                document.document, value, "\"" + name + "\"",
                [&](const yaml_node_t *entryKey, const std::string &entryName, const yaml_node_t *entryValue) {
                    auto setter = std::find_if(section->keys.begin(), section->keys.end(),
                        [&](const auto &candidate) { return entryName == candidate.first; });
                    if (setter == section->keys.end()) {
                        error = place(entryKey) + ": unknown key \"" + shown(entryName) + "\" in \"" + name + "\"";
                        return false;
                    }
                    // The shape of the value is checked only after the key is known, so an unknown
                    // key is reported before a badly shaped value.
                    if (entryValue->type != YAML_SCALAR_NODE) {
                        error = place(entryValue) + ": \"" + entryName + "\" needs a single value";
                        return false;
                    }
                    return setter->second(entryValue, entryName, config, error);
                },
                error);
        },
        error);
    if (!ok) {
        return false;
    }
    // Port and address have no defaults, 0 and empty, so a configuration must give both.
    if (config.socksPort == 0 || config.socksAddress.empty()) {
        error = "\"socks5\" needs both \"port\" and \"address\"";
        return false;
    }
    return true;
}

} // namespace kelvra::fwd
