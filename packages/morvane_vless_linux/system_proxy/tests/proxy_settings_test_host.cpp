// Plays the host for the guard's tests, in a process of its own that the test may kill:
//
//   proxy_settings_test_host <state file> [--no-guard] [--with-child] [--listen=<HTTP port>,<SOCKS port>]
//                            [--grace=<milliseconds>]
//   proxy_settings_test_host --restore-proxy-settings      (as the host program at the user's login)
//
// Gives back what a crash left, sets the proxies of a configuration with HTTP and SOCKS inbounds
// twice, as a restart of the mode does (with the guard, this same program started with the guard's
// flag, as the host does; not with --no-guard), starts a long-lived child of its own as the engine
// would be with --with-child, then writes "set <child pid or -1>". With --listen the inbounds are on
// those ports, where this program listens (never accepting) as the host's fronts do, handing the
// sockets over with the settings; the guard holds them for --grace (its default when not given)
// once the settings are given back. An "end" line ends the settings' object (and so its guard)
// while this program goes on, and is answered "ended". Each "clear" line on its standard input
// clears and is answered "cleared"; the end of its input ends it normally.

#include "gnome_system_proxy.h"
#include "proxy_settings_guard.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *proxyOnlyConfig = R"({"inbounds": [
    {"tag": "http_proxy", "port": 10809, "listen": "127.0.0.1", "protocol": "http"},
    {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "192.0.2.10"}]}}]})";

std::optional<std::string> valueOf(int argc, char *argv[], std::string_view flag)
{
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind(flag, 0) == 0 && argument.size() > flag.size() && argument[flag.size()] == '=') {
            return std::string(argument.substr(flag.size() + 1));
        }
    }
    return std::nullopt;
}

int listenOnLoopback(int port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return listener;
}

bool has(int argc, char *argv[], std::string_view flag)
{
    for (int i = 2; i < argc; ++i) {
        if (argv[i] == flag) {
            return true;
        }
    }
    return false;
}

pid_t startLongLivedChild()
{
    char program[] = "/bin/sleep";
    char duration[] = "600";
    char *argv[] = {program, duration, nullptr};
    pid_t child = -1;
    return ::posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace morvane_vless_linux;
    if (const auto guardExit = runProxySettingsGuardIfAsked(argc, argv)) {
        return *guardExit;
    }
    if (const auto restoreExit = runProxySettingsRestoreIfAsked(argc, argv)) {
        return *restoreExit;
    }
    if (argc < 2) {
        std::cerr << "usage: proxy_settings_test_host <state file> [--no-guard] [--with-child]\n";
        return 2;
    }
    GnomeSystemProxy::Options options;
    options.stateFile = argv[1];
    options.resolve = [](const std::string &) { return std::vector<std::string> {}; };
    if (!has(argc, argv, "--no-guard")) {
        options.guardCommand = {"/proc/self/exe", std::string(proxySettingsGuardFlag)};
    }
    if (const auto grace = valueOf(argc, argv, "--grace")) {
        options.portGrace = std::chrono::milliseconds(std::stoi(*grace));
    }
    auto proxy = std::make_unique<GnomeSystemProxy>(std::move(options));
    proxy->restoreAfterCrash();
    std::string config = proxyOnlyConfig;
    std::vector<int> listeners;
    if (const auto ports = valueOf(argc, argv, "--listen")) {
        const auto comma = ports->find(',');
        const int http = std::stoi(ports->substr(0, comma));
        const int socks = std::stoi(ports->substr(comma + 1));
        config.replace(config.find("10809"), 5, std::to_string(http));
        config.replace(config.find("10808"), 5, std::to_string(socks));
        listeners = {listenOnLoopback(http), listenOnLoopback(socks)};
    }
    proxy->setSystemProxy(config, listeners);
    proxy->setSystemProxy(config, listeners);
    const pid_t child = has(argc, argv, "--with-child") ? startLongLivedChild() : -1;
    std::cout << "set " << child << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "clear" && proxy) {
            proxy->clearSystemProxy();
            std::cout << "cleared" << std::endl;
        } else if (line == "end") {
            proxy.reset();
            std::cout << "ended" << std::endl;
        }
    }
    return 0;
}
