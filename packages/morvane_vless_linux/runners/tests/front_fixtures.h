#pragma once

// Sockets for the owner-only front's tests: upstream servers that count whom they accepted and
// what they received, clients with time limits, and a second user made in a forked child.

#include "owner_only_front.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane_vless_linux::front_testing {

using namespace std::chrono_literals;

constexpr std::string_view socksUser = "run-user";
constexpr std::string_view socksPassword = "run-password-7f3a";
constexpr std::string_view connectTarget = "127.0.0.1:1";
// What the HTTP fixture sends right behind its 200 head, as an h2c server sends its settings.
constexpr std::string_view earlyAnswer = "early-bytes";

int listenTcp(); // on 127.0.0.1, a port from the kernel
int listenUnix(const std::filesystem::path &path);
int portOf(int socket);
int connectTcp(int port);
// An IPv6 socket connected to ::ffff:127.0.0.1, as a dual-stack client makes it.
int connectDualStack(int port);
int connectUnix(const std::filesystem::path &path);
bool sendAll(int socket, std::string_view bytes);
// Up to `count` bytes, fewer when the stream ends, an error comes or the time runs out.
std::string receive(int socket, std::size_t count, std::chrono::milliseconds limit = 5000ms);
struct Ending {
    std::string bytes; // what arrived before the end
    bool ended = false; // end of stream or reset, within the limit
};
Ending receiveToEnd(int socket, std::chrono::milliseconds limit = 5000ms);
// "0000000 0000001 ..." numbered lines, `size` bytes: a mix-up or loss shows where it happened.
std::string numbered(std::size_t size);

// A server on a listening socket that runs `handle` for each accepted connection in a thread of
// its own and counts the connections and everything the handlers read.
class Upstream {
public:
    using Handler = std::function<void(Upstream &, int socket)>;
    Upstream(int listener, Handler handle);
    ~Upstream();
    int accepted() const { return accepted_.load(); }
    int tcpPort() const { return portOf(listener_); }
    std::string received() const;
    // Reads from the socket and records what was read; "" at the end.
    std::string readSome(int socket);
    // Reads exactly `count` bytes (fewer when the stream ends) and records them.
    std::string readExactly(int socket, std::size_t count);

private:
    void serve();

    int listener_;
    Handler handle_;
    std::atomic<int> accepted_ {0};
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::thread> handlers_;
    std::thread thread_;
};

// Handlers: a bare echo, a SOCKS5 server that insists on user/password and the fixture's
// credentials and then echoes, an HTTP proxy that answers CONNECT to connectTarget and echoes.
void echo(Upstream &upstream, int socket);
void socksWithPassword(Upstream &upstream, int socket);
void httpConnect(Upstream &upstream, int socket);

struct UpstreamCase {
    const char *name;
    FrontUpstream::Kind kind;
    Upstream::Handler handler;
};
const std::vector<UpstreamCase> &upstreamKinds();

// An upstream of the kind, listening in `directory` (unix) or on a loopback port (TCP), with the
// fixture's credentials and target.
struct RunningUpstream {
    FrontUpstream settings;
    std::unique_ptr<Upstream> server;
};
RunningUpstream startUpstream(
    FrontUpstream::Kind kind, const Upstream::Handler &handler, const std::filesystem::path &directory);

// A client's first words for the kind and what the front passes back first: the SOCKS greeting and
// "05 00", or nothing and the HTTP fixture's early bytes.
std::string clientOpening(FrontUpstream::Kind kind);
std::string expectedOpeningAnswer(FrontUpstream::Kind kind);

// A private temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace morvane_vless_linux::front_testing
