#pragma once

// The few handshake messages the owner-only front reads and writes: the client's SOCKS5 greeting,
// the RFC 1929 user/password request to a SOCKS5 upstream, and an HTTP CONNECT with its answer head.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane_vless_linux::front_handshakes {

enum class Verdict { incomplete, accepted, refused };

// How many bytes the client's SOCKS5 greeting has in all, from what arrived so far (2 until its
// method count is known).
std::size_t socksGreetingSize(std::string_view received);
// A greeting (or its start) is served only when it is SOCKS5 with 1 to 255 methods, one of them
// "no authentication".
Verdict socksGreeting(std::string_view received);

constexpr std::string_view greetingRefusal {"\x05\xff", 2};
constexpr std::string_view greetingAccepted {"\x05\x00", 2};
constexpr std::string_view upstreamGreeting {"\x05\x01\x02", 3}; // user/password only
constexpr std::string_view upstreamMethodChosen {"\x05\x02", 2};
constexpr std::string_view upstreamSignedIn {"\x01\x00", 2};

// Whether a user name or password fits the sub-negotiation (1 to 255 bytes).
bool fitsSocksCredential(std::string_view text);
std::string socksPasswordRequest(std::string_view user, std::string_view password);

constexpr std::size_t maxConnectAnswerHead = 4096;

// Whether a CONNECT target can be written into a request line ("host:port", no spaces or line breaks).
bool isConnectTarget(std::string_view target);
std::string connectRequest(std::string_view target);
// The answer head to a CONNECT: accepted (with its length in *headSize) on status 200, refused on
// any other status or a head longer than maxConnectAnswerHead.
Verdict connectAnswer(std::string_view received, std::size_t *headSize);

} // namespace morvane_vless_linux::front_handshakes
