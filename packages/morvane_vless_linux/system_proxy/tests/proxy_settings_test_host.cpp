// Plays the host for the guard's tests, in a process of its own that the test may kill:
//
//   proxy_settings_test_host <state file> [--no-guard] [--with-child]
//
// Gives back what a crash left, sets the proxies of a configuration with HTTP and SOCKS inbounds
// twice, as a restart of the mode does (with the guard, this same program started with the guard's
// flag, as the host does; not with --no-guard), starts a long-lived child of its own as the engine would be with
// --with-child, then writes "set <child pid or -1>". Each "clear" line on its standard input clears and is answered
// "cleared"; the end of its input ends it normally.

#include "gnome_system_proxy.h"
#include "proxy_settings_guard.h"

#include <iostream>
#include <spawn.h>
#include <string>
#include <string_view>

extern char **environ;

namespace {

constexpr const char *proxyOnlyConfig = R"({"inbounds": [
    {"tag": "http_proxy", "port": 10809, "listen": "127.0.0.1", "protocol": "http"},
    {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "192.0.2.10"}]}}]})";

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
    GnomeSystemProxy proxy(std::move(options));
    proxy.restoreAfterCrash();
    proxy.setSystemProxy(proxyOnlyConfig);
    proxy.setSystemProxy(proxyOnlyConfig);
    const pid_t child = has(argc, argv, "--with-child") ? startLongLivedChild() : -1;
    std::cout << "set " << child << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "clear") {
            proxy.clearSystemProxy();
            std::cout << "cleared" << std::endl;
        }
    }
    return 0;
}
