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
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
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
    QTcpSocket socket;
    QObject::connect(
        &socket, &QTcpSocket::connected, [&] { socket.write("GET / HTTP/1.0\r\nHost: web.demo.test\r\n\r\n"); });
    socket.connectToHost(webAddress, 80);
    if (runLoopUntil([&] { return socket.bytesAvailable() > 0; }, 30s)) {
        result.firstByteMs = clock.elapsed();
    }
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
    if (first.firstByteMs < 0 || !disconnect(controller)) {
        return 4;
    }
    const Connect again = measureConnect(controller, profiles, web);
    if (again.firstByteMs < 0 || !disconnect(controller)) {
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
