/*
 * Checks and builds the bytes of two front handshakes: a SOCKS5 greeting with a username/password
 * request, and an HTTP CONNECT request with its answer. The Verdict functions take everything
 * received so far. They return incomplete while more bytes could still decide, refused on the
 * first wrong byte or an oversize head, and accepted otherwise. socksGreetingSize says how many
 * bytes the greeting needs, given what has arrived.
 */
#include "front_handshakes.h"

#include <algorithm>

namespace morvane_vless_linux::front_handshakes {
namespace {

constexpr unsigned char socksVersion = 5;
constexpr unsigned char noAuthentication = 0;
constexpr std::size_t maxCredential = 255;
constexpr std::size_t maxConnectTarget = 512;

} // namespace

std::size_t socksGreetingSize(std::string_view received)
{
    // With fewer than 2 bytes, the version and count are needed first. After that the size is 2
    // plus the count read as unsigned, so "\x05\x02" needs 4 bytes.
    return received.size() < 2 ? 2 : 2 + static_cast<unsigned char>(received[1]);
}

Verdict socksGreeting(std::string_view received)
{
    if (received.empty()) {
        return Verdict::incomplete;
    }
    // The version is checked as soon as one byte exists, so a wrong first byte is refused without
    // waiting for more.
    if (static_cast<unsigned char>(received[0]) != socksVersion) {
        return Verdict::refused;
    }
    if (received.size() < 2) {
        return Verdict::incomplete;
    }
    // A greeting that offers no methods is refused.
    if (received[1] == 0) {
        return Verdict::refused;
    }
    if (received.size() < socksGreetingSize(received)) {
        return Verdict::incomplete;
    }
    const auto methods = received.substr(2, socksGreetingSize(received) - 2);
    // Accepted only when method 0, no authentication, is among the listed methods.
    return methods.find(static_cast<char>(noAuthentication)) == std::string_view::npos ? Verdict::refused
                                                                                       : Verdict::accepted;
}

bool fitsSocksCredential(std::string_view text)
{
    // Each length goes out as one byte, so callers check this before calling socksPasswordRequest;
    // the casts there keep only the low byte of a size.
    return !text.empty() && text.size() <= maxCredential;
}

std::string socksPasswordRequest(std::string_view user, std::string_view password)
{
    std::string request;
    request.reserve(3 + user.size() + password.size());
    request.push_back('\x01');
    request.push_back(static_cast<char>(user.size()));
    request.append(user);
    request.push_back(static_cast<char>(password.size()));
    request.append(password);
    return request;
}

bool isConnectTarget(std::string_view target)
{
    // The last colon is used, so a host containing colons still splits at the port. Each side must
    // be non-empty, and only printable ASCII without spaces is allowed.
    const auto colon = target.rfind(':');
    return !target.empty() && target.size() <= maxConnectTarget && colon != std::string_view::npos && colon > 0
        && colon + 1 < target.size()
        && std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string connectRequest(std::string_view target)
{
    std::string request = "CONNECT ";
    // The same target goes into both the request line and the Host header.
    request.append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n\r\n");
    return request;
}

Verdict connectAnswer(std::string_view received, std::size_t *headSize)
{
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without the blank line, the head is refused once maxConnectAnswerHead bytes have
        // arrived; before that it is incomplete.
        return received.size() >= maxConnectAnswerHead ? Verdict::refused : Verdict::incomplete;
    }
    if (end + 4 > maxConnectAnswerHead) {
        return Verdict::refused;
    }
    // "HTTP/1.x 200" followed by a space or the line's end.
    const std::string_view status = received.substr(0, end);
    // Matches "HTTP/1.x 200" with any character at index 7, followed by a space, the end of the
    // status text, or '\r'. For example, "HTTP/1.1 200 Connection established" is accepted.
    const bool established = status.size() >= 12 && status.substr(0, 7) == "HTTP/1." && status[8] == ' '
        && status.substr(9, 3) == "200" && (status.size() == 12 || status[12] == ' ' || status[12] == '\r');
    if (!established) {
        return Verdict::refused;
    }
    *headSize = end + 4;
    return Verdict::accepted;
}

} // namespace morvane_vless_linux::front_handshakes
