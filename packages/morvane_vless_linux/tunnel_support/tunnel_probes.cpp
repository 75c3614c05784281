#include "tunnel_probes.h"

#include "kelvra/deployment_settings.h"
#include "kelvra/system/utf8.h"
#include "tunnel_runtime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

using Byte = std::uint8_t;
using ByteString = std::vector<Byte>;

// errno in decimal, read at the moment of the call, so callers build the text right after the call
// that failed.
std::string errnoText()
{
    return std::to_string(errno);
}

// Owns one IPv4 TCP socket and closes it on destruction. fd() is negative when socket() failed,
// and every probe checks that before using it. Copying is deleted so the descriptor is closed only
// once.
class Socket {
public:
    Socket()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
    }
    ~Socket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }
    void setTimeouts(int seconds) const { setTimeouts(std::chrono::seconds(seconds)); }
    void setTimeouts(std::chrono::milliseconds duration) const
    {
        // The duration is split into a timeval, e.g. 8000 ms gives {8, 0} and 2500 ms gives {2,
        // 500000}. The same limit applies to both sends and receives, and setsockopt results are
        // not checked.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        timeval limit {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

private:
    int fd_;
};

// recv may return fewer bytes than asked, so it loops. An error, a timeout or the peer closing (n
// == 0) before count bytes arrive gives nullopt. A count of 0 returns an empty vector without
// reading.
std::optional<ByteString> recvExact(int fd, std::size_t count)
{
    ByteString bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, bytes.data() + done, count - done, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool sendAll(int fd, const ByteString &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has closed return an error here instead of raising
        // SIGPIPE in the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to 127.0.0.1:port; an error text when that fails.
std::optional<std::string> connectLocal(const Socket &socket, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
        return std::string("inet_pton failed");
    }
    if (::connect(socket.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return "connect 127.0.0.1:" + std::to_string(port) + " failed errno=" + errnoText();
    }
    return std::nullopt;
}

std::optional<ByteString> targetBytes(const std::string &target)
{
    ByteString bytes;
    std::size_t start = 0;
    // Using <= lets an empty last part after a trailing dot be visited, and it is then skipped.
    while (start <= target.size()) {
        const auto dot = target.find('.', start);
        const std::string part = target.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos) {
            const int value = std::stoi(part);
            if (value <= 255) {
                bytes.push_back(static_cast<Byte>(value));
            }
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (bytes.size() != 4) {
        return std::nullopt;
    }
    return bytes;
}

ByteString connectRequest(const ByteString &target)
{
    // One fixed sequence: CONNECT to an IPv4 address, port 80.
    ByteString request(10, 0);
    // Layout: version 5, command 1, reserved 0, address type 1 at [3], four address bytes at
    // [4..7], and the big-endian port at [8..9] with a high byte of 0. Address bytes missing from
    // a short target stay zero.
    request[0] = 0x05;
    request[1] = 0x01;
    request[3] = 0x01;
    for (std::size_t i = 0; i < 4 && i < target.size(); ++i) {
        request[4 + i] = target[i];
    }
    request[9] = 0x50;
    return request;
}

std::string hexByte(Byte byte)
{
    char text[3];
    // Two lowercase hex digits. The buffer holds three chars so snprintf has room for the
    // terminator.
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

// Reads the rest of a CONNECT reply after its 4-byte header; an error text for an unknown type.
std::optional<std::string> readReplyRest(int fd, const ByteString &header, ByteString &rest, bool withHeader)
{
    std::size_t length = 0;
    // header[3] is the reply's address type and must exist, so the header has at least 4 bytes.
    // Type 1 is IPv4: 4 address bytes plus a 2-byte port gives 6. Type 4 is IPv6: 16 plus 2 gives
    // 18. Type 3 is a domain: one length byte, then the name and port, so a length of 11 gives 13
    // more bytes.
    switch (header[3]) {
    case 1:
        length = 6;
        break;
    case 4:
        length = 18;
        break;
    case 3: {
        auto size = recvExact(fd, 1);
        if (!size || size->empty()) {
            return "recv domain length failed errno=" + errnoText();
        }
        length = static_cast<std::size_t>((*size)[0]) + 2;
        break;
    }
    default:
        return "unexpected connect atyp=" + hexByte(header[3]) + (withHeader ? " header=" + hex(header) : "");
    }
    // When the remaining bytes do not all arrive, rest is left empty and no error text is
    // returned.
    rest = recvExact(fd, length).value_or(ByteString {});
    return std::nullopt;
}

} // namespace

std::string watchdogProbeTarget()
{
    return std::string(kelvra::deployment::watchdogProbeTarget);
}

// Checks only the SOCKS5 greeting (version 5, one method, no authentication) with 2-second
// timeouts. Any two-byte answer passes, and its bytes are reported in hex.
std::string socksInboundHealthCheck(int port)
{
    Socket socket;
    if (socket.fd() < 0) {
        return "socket failed errno=" + errnoText();
    }
    socket.setTimeouts(2);
    if (auto failure = connectLocal(socket, port)) {
        return *failure;
    }
    const Byte greeting[] = {0x05, 0x01, 0x00};
    // A single send: sent < 3 covers both an error (-1) and a partial send.
    const ssize_t sent = ::send(socket.fd(), greeting, sizeof greeting, MSG_NOSIGNAL);
    if (sent < 3) {
        return "send greeting failed sent=" + std::to_string(sent) + " errno=" + errnoText();
    }
    Byte answer[2];
    const ssize_t received = ::recv(socket.fd(), answer, sizeof answer, 0);
    if (received != 2) {
        return "recv greeting failed received=" + std::to_string(received) + " errno=" + errnoText();
    }
    return "ok response=" + hex(answer, 2);
}

std::string socksConnectHealthCheck(int port, const std::string &target)
{
    // The target is parsed before the socket is opened, but a bad target is reported only after
    // the greeting has succeeded, so greeting failures take precedence.
    auto targetAddress = targetBytes(target);
    Socket socket;
    if (socket.fd() < 0) {
        return "socket failed errno=" + errnoText();
    }
    socket.setTimeouts(5);
    if (auto failure = connectLocal(socket, port)) {
        return *failure;
    }
    if (!sendAll(socket.fd(), {0x05, 0x01, 0x00})) {
        return "send greeting failed errno=" + errnoText();
    }
    auto greeting = recvExact(socket.fd(), 2);
    if (!greeting) {
        return "recv greeting failed errno=" + errnoText();
    }
    // The proxy must answer with version 5 and method 0 (no authentication).
    if (*greeting != ByteString {0x05, 0x00}) {
        return "unexpected greeting=" + hex(*greeting);
    }
    if (!targetAddress) {
        return "invalid IPv4 target";
    }
    if (!sendAll(socket.fd(), connectRequest(*targetAddress))) {
        return "send connect failed errno=" + errnoText();
    }
    auto header = recvExact(socket.fd(), 4);
    if (!header) {
        return "recv connect header failed errno=" + errnoText();
    }
    ByteString rest;
    if (auto failure = readReplyRest(socket.fd(), *header, rest, true)) {
        return *failure;
    }
    ByteString all;
    all.reserve(header->size() + rest.size());
    // Header and rest are joined only so the whole reply can be logged in hex.
    for (const ByteString *part : {&*header, &rest}) {
        for (Byte byte : *part) {
            all.push_back(byte);
        }
    }
    // header[1] is the SOCKS reply code: 0 gives "ok" and any other value gives "failed". The full
    // reply is shown in hex either way.
    return std::string((*header)[1] == 0 ? "ok" : "failed") + " response=" + hex(all);
}

// The limit applies to each send and receive step, not to the whole probe. Unlike the CONNECT
// probe, an invalid target is rejected before any socket is opened.
std::string socksHTTPHealthCheck(int port, const std::string &target, std::chrono::milliseconds limit)
{
    auto targetAddress = targetBytes(target);
    if (!targetAddress) {
        return "invalid IPv4 target";
    }
    Socket socket;
    if (socket.fd() < 0) {
        return "socket failed errno=" + errnoText();
    }
    socket.setTimeouts(limit);
    if (auto failure = connectLocal(socket, port)) {
        return *failure;
    }
    if (!sendAll(socket.fd(), {0x05, 0x01, 0x00})) {
        return "socks greeting failed errno=" + errnoText();
    }
    auto greeting = recvExact(socket.fd(), 2);
    if (!greeting || *greeting != ByteString {0x05, 0x00}) {
        return "socks greeting failed errno=" + errnoText();
    }
    if (!sendAll(socket.fd(), connectRequest(*targetAddress))) {
        return "send connect failed errno=" + errnoText();
    }
    auto header = recvExact(socket.fd(), 4);
    if (!header) {
        return "recv connect header failed errno=" + errnoText();
    }
    // A non-zero reply code stops the probe before the rest of the reply is read.
    if ((*header)[1] != 0) {
        return "connect failed response=" + hex(*header) + " errno=" + errnoText();
    }
    ByteString rest;
    if (auto failure = readReplyRest(socket.fd(), *header, rest, false)) {
        return *failure;
    }
    // A plain HTTP GET over the CONNECT tunnel, with the target's IPv4 text as Host. Connection:
    // close asks the server to end the exchange after one response.
    const std::string request = "GET /cdn-cgi/trace HTTP/1.1\r\nHost: " + target
        + "\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
          "Version/17.0 Safari/605.1.15\r\nConnection: close\r\n\r\n";
    if (!sendAll(socket.fd(), ByteString(request.begin(), request.end()))) {
        return "send http failed errno=" + errnoText();
    }
    char answer[512];
    const ssize_t n = ::recv(socket.fd(), answer, sizeof answer, 0);
    if (n < 0) {
        return "recv http failed errno=" + errnoText();
    }
    if (n == 0) {
        return "recv http closed by peer";
    }
    // Whatever answers through the tunnel writes this line into the debug log: its status line
    // only, in UTF-8, with every control character escaped.
    const std::string_view text(answer, static_cast<std::size_t>(n));
    return "ok " + target + "/cdn-cgi/trace "
        + kelvra::utf8::escapeControls(text.substr(0, text.find_first_of("\r\n")));
}

// Only the first of the given addresses is tried, with 5-second timeouts; an empty list means the
// name did not resolve.
std::string serverTCPRouteHealthCheck(const std::string &host, int port, const std::vector<std::string> &addresses)
{
    if (addresses.empty()) {
        return "resolve " + host + " failed";
    }
    const std::string &address = addresses.front();
    Socket socket;
    if (socket.fd() < 0) {
        return "socket failed errno=" + errnoText();
    }
    socket.setTimeouts(5);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        return "inet_pton " + address + " failed";
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = ::connect(socket.fd(), reinterpret_cast<sockaddr *>(&target), sizeof target);
    // errno is saved at once because the clock reads and string building that follow may change
    // it.
    const int error = errno;
    // The delay covers only the connect call and is reported on success and on failure.
    const auto delay
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (status == 0) {
        return "ok " + address + ":" + std::to_string(port) + " delay=" + std::to_string(delay) + "ms";
    }
    return "connect " + address + ":" + std::to_string(port) + " failed errno=" + std::to_string(error)
        + " delay=" + std::to_string(delay) + "ms";
}

// The URL is parsed with curl_url first, so a malformed URL gives "invalid url" instead of a
// transfer error. Each early return frees the handles made so far.
std::string socksURLSessionHealthCheck(int port, const std::string &url)
{
    CURL *curl = ::curl_easy_init();
    if (curl == nullptr) {
        return "failed error=cannot make a request";
    }
    CURLU *parsed = ::curl_url();
    const bool validUrl = ::curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    ::curl_url_cleanup(parsed);
    if (!validUrl) {
        ::curl_easy_cleanup(curl);
        return "invalid url";
    }
    // socks5h makes the proxy resolve host names. The options set below use a fresh connection
    // that is never reused, so each check dials the proxy again. They also set an 8-second total
    // limit, allow only http and https, and set NOSIGNAL so curl's timeouts do not rely on
    // signals.
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(port);
    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Every host through the proxy, whatever no_proxy says: the check must cross the tunnel, and
    // this process's own connections do not.
    ::curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 8000L);
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    ::curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char *, std::size_t size, std::size_t count, void *) -> std::size_t { return size * count; });
    // The write callback set above discards the body but reports its full size as taken, so curl
    // does not abort the transfer.
    const auto start = std::chrono::steady_clock::now();
    const CURLcode result = ::curl_easy_perform(curl);
    const auto delay
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // status stays 0 when no HTTP response code was received, which leads to the "ok non-http"
    // result below.
    long status = 0;
    ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    ::curl_easy_cleanup(curl);
    // A transfer error is checked first; in that case the response code is not reported.
    if (result != CURLE_OK) {
        return std::string("failed error=") + ::curl_easy_strerror(result);
    }
    if (status > 0) {
        return "ok status=" + std::to_string(status) + " delay=" + std::to_string(delay) + "ms";
    }
    return "ok non-http delay=" + std::to_string(delay) + "ms";
}

} // namespace morvane_vless_linux
