// A stand-in for the engine executable: it answers the version question like v2ray and otherwise
// behaves as the configuration's "fakeEngine.mode" says, reporting what it was given on its output.

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Opens a TCP listener bound only to the loopback address. SO_REUSEADDR lets the bind succeed
// while an earlier socket on the port is still in TIME_WAIT. If bind or listen fails, the function
// prints an engine-style error line and exits with the same status that the "fail" mode returns.
int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        std::cout << "main: failed to listen on port " << port << std::endl;
        std::exit(23);
    }
    return fd;
}

// Each accepted connection is closed at once, so a probe sees a listening port. The loop never
// returns, so the process ends only by a signal.
[[noreturn]] void acceptForever(int fd)
{
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
            ::close(client);
        }
    }
}

// The handler uses only write and _exit, which are async-signal-safe, rather than std::cout and
// exit. The message length excludes the array's terminating zero.
void onTerm(int)
{
    static const char line[] = "fake engine: terminated\n";
    [[maybe_unused]] auto n = ::write(1, line, sizeof line - 1);
    ::_exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    // The version query is answered before stdin is read, so it never waits for a configuration.
    if (argc > 1 && std::string(argv[1]) == "-version") {
        std::cout << "V2Ray 4.34.0 (fake engine)" << std::endl;
        return 0;
    }
    // This reads stdin to end of file, so the caller must close its end of the pipe before any of
    // the output below appears.
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string joined;
    for (int i = 0; i < argc; ++i) {
        joined += (i ? " " : "") + std::string(argv[i]);
    }
    const char *limit = std::getenv("GOMEMLIMIT");
    const char *leak = std::getenv("KELVRA_FAKE_LEAK");
    // These lines let tests check the argument vector, the configuration's size, and which
    // environment variables the runner set or removed.
    std::cout << "argv: " << joined << "\n"
              << "stdin bytes: " << input.size() << "\n"
              << "env LC_ALL=" << (std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "unset") << "\n"
              << "env GOMEMLIMIT=" << (limit ? limit : "unset") << "\n"
              << "env KELVRA_FAKE_LEAK=" << (leak ? leak : "unset") << "\n"
              << "pid " << ::getpid() << std::endl;

    // Parsing without exceptions gives a discarded value on bad input. The is_object checks then
    // leave mode empty and port 0.
    const auto config = nlohmann::json::parse(input, nullptr, false);
    const std::string mode = config.is_object() ? config.value("/fakeEngine/mode"_json_pointer, "") : "";
    std::cout << "log.access "
              << (config.is_object() && config.contains("/log/access"_json_pointer)
                         ? config.at("/log/access"_json_pointer).dump()
                         : "unset")
              << std::endl;
    const int port = config.is_object() ? config.value("/inbounds/0/port"_json_pointer, 0) : 0;
    if (mode == "fail") {
        std::cout << "2026/12/14 14:33:00 [Info] v2ray.com/core/main/jsonem: Reading config: stdin:\n"
                  << "main: failed to read config files: [stdin:] > fake: broken outbound" << std::endl;
        return 23;
    }
    // Prints the user id upper-cased and with its dashes removed, plus the second outbound's
    // password. Tests can then check that redaction also catches secrets in altered forms.
    if (mode == "echo-secrets") {
        // Echoes the configuration's secrets in other forms, as engines do in their errors.
        std::string id = config.value("/outbounds/0/settings/vnext/0/users/0/id"_json_pointer, "");
        std::string upper;
        std::string digits;
        for (char c : id) {
            upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            if (c != '-') {
                digits.push_back(c);
            }
        }
        std::cout << "dialing with user " << upper << "\n"
                  << "trojan password " << config.value("/outbounds/1/settings/servers/0/password"_json_pointer, "")
                  << "\nmain: failed to start: invalid user " << digits << std::endl;
        return 23;
    }
    // The forked child ignores SIGTERM and pauses forever, so a plain SIGTERM to the engine alone
    // leaves it running. The parent falls through to the normal listening path.
    if (mode == "leave-child") {
        // A helper the engine started and left behind in its process group.
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGTERM, SIG_IGN);
            for (;;) {
                ::pause();
            }
        }
        std::cout << "child " << child << std::endl;
    }
    // This mode never binds, so a readiness check waiting for the inbound port never succeeds.
    if (mode == "never-listen") {
        for (;;) {
            ::pause();
        }
    }
    // With SIGTERM ignored, whoever stops this process must escalate to a signal that cannot be
    // ignored.
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        ::signal(SIGTERM, onTerm);
    }
    const int fd = listenOn(port);
    // The port is bound before the wait, so the crash comes after the engine looks ready. After
    // fakeEngine.after milliseconds (200 by default), the process prints a Go-style panic and
    // exits with 2.
    if (mode == "crash") {
        std::this_thread::sleep_for(std::chrono::milliseconds(config.value("/fakeEngine/after"_json_pointer, 200)));
        std::cout << "panic: fake crash\n\ngoroutine 1 [running]:\nmain.main()" << std::endl;
        return 2;
    }
    acceptForever(fd);
}
