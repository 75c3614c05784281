// Connect time on the whole chain, inside the demo environment (run it through
// tests/e2e/bench_connect_time.sh): from the controller's toggle to the "connected" phase, and to
// the first byte of a web page fetched through the tunnel. Each run is a fresh client process (a
// new device, an empty health table: the REALITY profile is tried and refused first), which then
// disconnects and connects once more (the health table now puts the WebSocket+TLS profile first).
//
//   connect_time_bench [runs]        prints min/median/max over the runs, in milliseconds

#include "chain_client.h"
#include "kelvra/async/task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kelvra::e2e::ChainClient;
using kelvra::e2e::runLoopUntil;
using kelvra::vpn::VpnPhase;

struct Connect {
    qint64 connectedMs = -1;
    qint64 firstByteMs = -1;
};

// Toggles, then fetches the web page through the tunnel; both times from the toggle.
Connect measureConnect(kelvra::vpn::VpnController &controller,
    const std::vector<kelvra::vpn::TransportProfile> &profiles, const QString &webAddress)
{
    Connect result;
    QElapsedTimer clock;
    clock.start();
    kelvra::async::detach(controller.toggle(profiles));
    if (!runLoopUntil([&] { return controller.state().phase == VpnPhase::connected; }, 60s)) {
        return result;
    }
    result.connectedMs = clock.elapsed();
    // The first byte of the page, read on a thread of its own while the event loop turns.
    std::atomic<bool> done {false};
    std::atomic<qint64> firstByte {-1};
    std::thread reader([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        ::inet_pton(AF_INET, webAddress.toStdString().c_str(), &address.sin_addr);
        timeval limit {30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const char request[] = "GET / HTTP/1.0\r\nHost: web.demo.test\r\n\r\n";
        char byte = 0;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)
            && ::recv(fd, &byte, 1, 0) == 1) {
            firstByte = clock.elapsed();
        } else {
            std::cerr << "the web page did not come: " << std::strerror(errno) << "\n";
        }
        ::close(fd);
        done = true;
    });
    runLoopUntil([&] { return done.load(); }, 60s);
    reader.join();
    result.firstByteMs = firstByte;
    return result;
}

bool disconnect(kelvra::vpn::VpnController &controller)
{
    kelvra::async::detach(controller.disconnectNow());
    const bool down = runLoopUntil([&] { return controller.state().phase == VpnPhase::disconnected; }, 20s);
    // Let the service finish reverting before the next connect.
    runLoopUntil([] { return false; }, 500ms);
    return down;
}

int oneRun()
{
    const auto env = kelvra::e2e::demoEnvironment();
    if (env.empty()) {
        std::cerr << "run it inside the demo environment: tests/e2e/bench_connect_time.sh\n";
        return 2;
    }
    QTemporaryDir dir;
    ChainClient client(
        env.at("KELVRA_NETEXT_SOCKET"), (dir.path() + "/config").toStdString(), (dir.path() + "/state").toStdString());
    if (!client.waitUntilStarted(30s)) {
        return 3;
    }
    auto &controller = *client.controller();
    const auto profiles = client.startup().initialProfiles();
    const QString web = QString::fromStdString(env.at("KELVRA_DEMO_WEB_ADDRESS"));
    const Connect first = measureConnect(controller, profiles, web);
    if (first.firstByteMs < 0) {
        std::cerr << "first connect: connected after " << first.connectedMs << " ms, no byte through the tunnel\n";
        return 4;
    }
    if (!disconnect(controller)) {
        std::cerr << "the first disconnect did not end\n";
        return 4;
    }
    const Connect again = measureConnect(controller, profiles, web);
    if (again.firstByteMs < 0) {
        std::cerr << "reconnect: connected after " << again.connectedMs << " ms, no byte through the tunnel\n";
        return 5;
    }
    if (!disconnect(controller)) {
        std::cerr << "the second disconnect did not end\n";
        return 5;
    }
    std::cout << first.connectedMs << ' ' << first.firstByteMs << ' ' << again.connectedMs << ' ' << again.firstByteMs
              << std::endl;
    // The client is left as it is: work it started (probes, limits) may still be waiting.
    std::_Exit(0);
}

std::string summary(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    std::ostringstream text;
    text << values.front() << " / " << values[values.size() / 2] << " / " << values.back();
    return text.str();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--one-run") {
        return oneRun();
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::vector<qint64>> columns(4);
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one-run")});
        child.waitForFinished(180000);
        std::istringstream line(child.readAllStandardOutput().toStdString());
        std::vector<qint64> values(4, -1);
        for (auto &value : values) {
            line >> value;
        }
        if (child.exitCode() != 0 || values.back() < 0) {
            std::cerr << "run " << run + 1 << " failed (exit code " << child.exitCode() << ")\n";
            return 1;
        }
        std::cerr << "run " << run + 1 << ": " << values[0] << ' ' << values[1] << ' ' << values[2] << ' ' << values[3]
                  << " ms\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            columns[i].push_back(values[i]);
        }
    }
    std::cout << "connect time over " << runs << " runs, min / median / max in ms:\n"
              << "  first connect (REALITY refused, then WebSocket+TLS): toggle to connected " << summary(columns[0])
              << ", to the first byte through the tunnel " << summary(columns[1]) << "\n"
              << "  reconnect (WebSocket+TLS first): toggle to connected " << summary(columns[2])
              << ", to the first byte through the tunnel " << summary(columns[3]) << "\n";
    return 0;
}
