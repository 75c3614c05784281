// Throughput of the owner-only front: a client downloads a large answer from a SOCKS5 upstream
// through the front and then straight from the upstream; prints both rates and the front's CPU.
//   front_throughput_bench [megabytes]   (default 1024)

#include "front_fixtures.h"
#include "owner_only_front.h"

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace morvane_vless_linux;
using namespace morvane_vless_linux::front_testing;

namespace {

// Download size in bytes. main sets it before any upstream starts, and sendLots reads it from
// handler threads.
std::size_t total = 0;

void sendLots(Upstream &upstream, int socket)
{
    // Waits for the client's four-byte "go!!", so timing starts with the request. total is a
    // multiple of the 1 MiB chunk, so exactly total bytes go out.
    upstream.readExactly(socket, 4);
    const std::string chunk = numbered(1 << 20);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!sendAll(socket, chunk)) {
            return;
        }
    }
}

void serveSocks(Upstream &upstream, int socket)
{
    // Plays the SOCKS5 side without checking anything: the three greeting bytes, the user/password
    // choice, then version, both lengths and both credentials, which is 3 bytes plus their sizes.
    upstream.readExactly(socket, 3);
    sendAll(socket, {"\x05\x02", 2});
    upstream.readExactly(socket, 3 + socksUser.size() + socksPassword.size());
    sendAll(socket, {"\x01\x00", 2});
    sendLots(upstream, socket);
}

double cpuSeconds()
{
    // User plus system time of every thread in this process, not only the client's.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// MB/s of one download, and the process's CPU seconds per GB meanwhile.
void download(const char *label, int client)
{
    const auto started = std::chrono::steady_clock::now();
    const double cpuBefore = cpuSeconds();
    sendAll(client, "go!!");
    std::vector<char> buffer(1 << 18);
    std::size_t got = 0;
    while (got < total) {
        const auto read = ::recv(client, buffer.data(), buffer.size(), 0);
        if (read <= 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The printed size is in MiB (got >> 20), while the rate and the CPU figure divide by 1e6 and
    // 1e9.
    std::printf("%-22s %6zu MB in %.2f s: %7.0f MB/s, process CPU %.2f s per GB\n", label, got >> 20, seconds,
        static_cast<double>(got) / 1e6 / seconds, (cpuSeconds() - cpuBefore) / (static_cast<double>(got) / 1e9));
    ::close(client);
}

} // namespace

int main(int argc, char **argv)
{
    // The argument counts mebibytes: the shift by 20 turns the default 1024 into 1 GiB.
    total = static_cast<std::size_t>(argc > 1 ? std::atol(argv[1]) : 1024) << 20;
    TemporaryDirectory directory;
    auto upstream = startUpstream(FrontUpstream::Kind::socksPassword, serveSocks, directory.path());
    std::string error;
    const auto front = OwnerOnlyFront::listenOnLoopback(0, upstream.settings, ::getuid(), &error);
    if (!front) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int client = connectTcp(front->port());
    sendAll(client, clientOpening(FrontUpstream::Kind::socksPassword));
    receive(client, 2);
    download("through the front", client);

    // The second run uses a bare Upstream with sendLots and no SOCKS handshake, so the "go!!" sent
    // by download reaches it directly.
    Upstream direct(listenTcp(), sendLots);
    download("straight to upstream", connectTcp(direct.tcpPort()));
    return 0;
}
