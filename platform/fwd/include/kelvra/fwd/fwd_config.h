#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::fwd {

enum class LogLevel { debug, info, warn, error };

// The forwarder's settings, read from its YAML configuration text.
struct Config {
    // tunnel
    int mtu;
    // socks5
    std::uint16_t socksPort;
    std::string socksAddress; // IPv4 literal
    std::uint32_t socksAddressValue; // the same, in host byte order
    bool udpOverAssociate; // udp: 'udp'
    // misc
    int taskStackSize;
    int tcpBufferSize;
    int maxSessionCount;
    int connectTimeoutMs;
    int tcpReadWriteTimeoutMs;
    int udpReadWriteTimeoutMs;
    std::string logFile; // empty: standard error
    LogLevel logLevel;
    int limitNofile;
};

// Every default in one place.
void resetConfig(Config &config);

// Reads the text into `config` (reset first). On failure returns false and sets `error` to one
// line naming the place and the fault; fields read before the fault keep their values, so a
// log-file given before the fault can still be used to report it.
bool parseConfig(std::string_view text, Config &config, std::string &error);

} // namespace kelvra::fwd
