/*
 * Socket helpers and fake upstream servers for the owner-only front's tests. Listeners bind either
 * to loopback with a kernel-chosen port or to a unix path, and clients connect to the same
 * addresses and receive against one overall deadline. An Upstream runs serve on its own thread,
 * which accepts connections and starts a handler thread for each. Handlers read through readSome
 * and readExactly, which append every byte to a mutex-guarded record, and answer as a plain echo,
 * a password-checking SOCKS5 server or an HTTP CONNECT proxy. The destructor shuts the listener
 * down before joining every thread.
 */
#include "front_fixtures.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace morvane_vless_linux::front_testing {

int listenTcp()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero from the value initialization, so the kernel chooses the port and portOf
    // reads it back.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(socket, 128) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    return socket;
}

int listenUnix(const std::filesystem::path &path)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path rather than overflowing it. Binding to a path
    // that already exists fails, which throws.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(socket, 128) != 0) {
        throw std::runtime_error("cannot listen on " + path.string());
    }
    return socket;
}

int portOf(int socket)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    // getsockname fills in the port the kernel bound, in network order, and ntohs converts it.
    return ntohs(address.sin_port);
}

int connectTcp(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

int connectDualStack(int port)
{
    const int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

int connectUnix(const std::filesystem::path &path)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// send may take only part of the buffer, so the rest is resent until all is gone. MSG_NOSIGNAL
// turns a closed peer into a failed send instead of a SIGPIPE, and a zero or negative result ends
// the loop with false.
bool sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

namespace {

// Bytes read, 0 at the end, -1 on an error or when the time ran out (*timedOut then says which).
ssize_t receiveWithin(
    int socket, char *buffer, std::size_t size, std::chrono::steady_clock::time_point deadline, bool *timedOut)
{
    *timedOut = false;
    // The remaining wait is recomputed from the shared deadline on every call, so several reads
    // together never exceed the caller's limit. A poll failure is reported the same way as a
    // timeout.
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched {socket, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
        *timedOut = true;
        return -1;
    }
    return ::recv(socket, buffer, size, 0);
}

} // namespace

// Each read asks for at most the bytes still wanted, so no byte beyond `count` is taken from the
// socket; a count of zero returns empty at once.
std::string receive(int socket, std::size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        bool timedOut = false;
        const auto got
            = receiveWithin(socket, buffer, std::min(sizeof buffer, count - bytes.size()), deadline, &timedOut);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

Ending receiveToEnd(int socket, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Ending ending;
    char buffer[65536];
    for (;;) {
        bool timedOut = false;
        const auto got = receiveWithin(socket, buffer, sizeof buffer, deadline, &timedOut);
        if (got > 0) {
            ending.bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A zero-byte or failed read counts as an ending, a timeout does not; bytes read before
        // either are kept.
        ending.ended = !timedOut;
        return ending;
    }
}

// Each line is seven digits and a newline, eight bytes. The last line may overshoot, hence the
// reserve of size + 8 and the resize. Example: size 20 builds "0000000\n0000001\n0000002\n" (24
// bytes) and cuts it to "0000000\n0000001\n0000".
std::string numbered(std::size_t size)
{
    std::string text;
    text.reserve(size + 8);
    char line[16];
    for (unsigned number = 0; text.size() < size; ++number) {
        std::snprintf(line, sizeof line, "%07u\n", number);
        text.append(line);
    }
    text.resize(size);
    return text;
}

// thread_ is declared after every other member, so it starts serve only once listener_, handle_
// and handlers_ exist.
Upstream::Upstream(int listener, Handler handle)
    : listener_(listener)
    , handle_(std::move(handle))
    , thread_([this] { serve(); })
{
}

// Shutting the listener down makes the blocked accept4 fail, so serve returns and stops adding
// handlers before they are joined. A handler still waiting on a client ends within its ten-second
// receive timeout. The listener is closed only after the joins, so its descriptor number cannot be
// reused while serve may still use it.
Upstream::~Upstream()
{
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto &handler : handlers_) {
        handler.join();
    }
    ::close(listener_);
}

void Upstream::serve()
{
    for (;;) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // EMFILE and EINTR are retried; any other error, including the one the destructor causes,
        // ends the loop.
        if (socket < 0 && (errno == EMFILE || errno == EINTR)) {
            std::this_thread::sleep_for(1ms); // a test that runs descriptors out gives them back soon
            continue;
        }
        if (socket < 0) {
            return;
        }
        accepted_.fetch_add(1);
        // Until the destructor joins them, only this thread touches handlers_, so it needs no
        // lock.
        handlers_.emplace_back([this, socket] {
            // A handler that waits on a client the test forgot ends with the test's upstream.
            const timeval limit {10, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            handle_(*this, socket);
            ::close(socket);
        });
    }
}

std::string Upstream::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

// Only a successful read is recorded. End of stream or an error returns empty, which echo takes as
// its signal to stop.
std::string Upstream::readSome(int socket)
{
    char buffer[65536];
    const auto got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) {
        return {};
    }
    std::lock_guard lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(got));
    return std::string(buffer, static_cast<std::size_t>(got));
}

// Reads in pieces of at most 512 bytes and never past `count`, so later protocol bytes stay in the
// socket. A short result means the stream ended or failed, and what was read is recorded in one
// append.
std::string Upstream::readExactly(int socket, std::size_t count)
{
    std::string bytes;
    char buffer[512];
    while (bytes.size() < count) {
        const auto got = ::recv(socket, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(mutex_);
    received_.append(bytes);
    return bytes;
}

void echo(Upstream &upstream, int socket)
{
    for (;;) {
        const std::string bytes = upstream.readSome(socket);
        if (bytes.empty() || !sendAll(socket, bytes)) {
            return;
        }
    }
}

// Accepts only the greeting 05 01 02 (SOCKS version 5 offering just the user/password method) and
// selects that method. It then checks the version-1 subnegotiation with a length-prefixed user and
// password. Wrong credentials get status 01 01; right ones get 01 00, after which the connection
// echoes without any CONNECT request.
void socksWithPassword(Upstream &upstream, int socket)
{
    if (upstream.readExactly(socket, 3) != std::string("\x05\x01\x02", 3) || !sendAll(socket, {"\x05\x02", 2})) {
        return;
    }
    const std::string version = upstream.readExactly(socket, 2);
    if (version.size() != 2 || version[0] != 1) {
        return;
    }
    // The cast to unsigned char keeps lengths 128 to 255 from turning into huge sizes.
    const std::string user = upstream.readExactly(socket, static_cast<unsigned char>(version[1]));
    const std::string length = upstream.readExactly(socket, 1);
    const std::string password
        = length.empty() ? "" : upstream.readExactly(socket, static_cast<unsigned char>(length[0]));
    if (user != socksUser || password != socksPassword) {
        sendAll(socket, {"\x01\x01", 2});
        return;
    }
    if (sendAll(socket, {"\x01\x00", 2})) {
        echo(upstream, socket);
    }
}

// The head is read one byte at a time, so nothing past "\r\n\r\n" is consumed and any later bytes
// reach echo. A head without an end stops at 4096 bytes and then fails the comparison.
void httpConnect(Upstream &upstream, int socket)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        const std::string bytes = upstream.readExactly(socket, 1);
        if (bytes.empty()) {
            return;
        }
        head += bytes;
    }
    const std::string expected
        = "CONNECT " + std::string(connectTarget) + " HTTP/1.1\r\nHost: " + std::string(connectTarget) + "\r\n\r\n";
    if (head != expected) {
        sendAll(socket, "HTTP/1.1 400 Bad Request\r\n\r\n");
        return;
    }
    // earlyAnswer follows the 200 head in the same send, before any client byte is echoed.
    if (sendAll(socket, "HTTP/1.1 200 Connection established\r\n\r\n" + std::string(earlyAnswer))) {
        echo(upstream, socket);
    }
}

const std::vector<UpstreamCase> &upstreamKinds()
{
    static const std::vector<UpstreamCase> kinds = {
        {"unix stream", FrontUpstream::Kind::unixStream, echo},
        {"SOCKS5 with password", FrontUpstream::Kind::socksPassword, socksWithPassword},
        {"HTTP CONNECT on a unix socket", FrontUpstream::Kind::unixHttpConnect, httpConnect},
    };
    return kinds;
}

RunningUpstream startUpstream(
    FrontUpstream::Kind kind, const Upstream::Handler &handler, const std::filesystem::path &directory)
{
    RunningUpstream running;
    running.settings.kind = kind;
    running.settings.user = socksUser;
    running.settings.password = socksPassword;
    running.settings.connectTarget = connectTarget;
    int listener;
    // The SOCKS kind listens on a loopback TCP port. Both unix kinds use directory/upstream.sock,
    // so one directory holds one such upstream at a time.
    if (kind == FrontUpstream::Kind::socksPassword) {
        listener = listenTcp();
        running.settings.tcpPort = portOf(listener);
    } else {
        running.settings.unixPath = directory / "upstream.sock";
        listener = listenUnix(running.settings.unixPath);
    }
    running.server = std::make_unique<Upstream>(listener, handler);
    return running;
}

std::string clientOpening(FrontUpstream::Kind kind)
{
    // "05 02 02 00" is version 5 offering methods 02 and 00, and expectedOpeningAnswer expects the
    // reply selecting 00. For the unix kinds the client sends nothing first.
    return kind == FrontUpstream::Kind::socksPassword ? std::string("\x05\x02\x02\x00", 4) : std::string();
}

std::string expectedOpeningAnswer(FrontUpstream::Kind kind)
{
    switch (kind) {
    case FrontUpstream::Kind::socksPassword:
        return std::string("\x05\x00", 2);
    case FrontUpstream::Kind::unixHttpConnect:
        return std::string(earlyAnswer);
    case FrontUpstream::Kind::unixStream:
        break;
    }
    return {};
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "front-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only access; the
    // filled-in pattern becomes the path.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace morvane_vless_linux::front_testing
