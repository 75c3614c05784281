// netextd: the tunnel service. Runs in the foreground; systemd starts it through its unit.

#include "extension_launcher.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/system/log.h"
#include "network_appliers.h"
#include "service.h"
#include "sleep_watcher.h"
#include "termination.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <unistd.h>

using namespace kelvra;
using namespace kelvra::netext;

namespace {

void usage(std::ostream &out)
{
    out << "usage: netextd [--socket PATH] [--state-dir DIR] [--extension-user USER] [--group GROUP]\n"
           "               [--app-group IDENTIFIER]... [--resolv-conf PATH]\n"
           "The tunnel service: runs as root in the foreground (systemd starts it as netextd.service).\n"
           "  --socket PATH           the control socket (default "
        << deployment::netextSocket
        << ")\n"
           "  --state-dir DIR         stored configurations and the extension registry (default "
        << deployment::netextStateDir
        << ")\n"
           "  --extension-user USER   the user extensions run as (default "
        << deployment::extensionUser
        << ")\n"
           "  --group GROUP           the group allowed on the socket (default "
        << deployment::netextGroup
        << ")\n"
           "  --app-group IDENTIFIER  an application group given a container (repeatable)\n"
           "  --resolv-conf PATH      the resolver file changed where systemd-resolved does not run\n"
           "  -h, --help              this text\n";
}

} // namespace

// Parses the options over the deployment defaults, checks that the process runs as root, and
// resolves the user and the group. It then builds the event loop and the service, and runs the
// loop until it stops.
int main(int argc, char **argv)
{
    ServiceOptions options;
    options.socketPath = std::string(deployment::netextSocket);
    options.stateDir = std::string(deployment::netextStateDir);
    std::string user(deployment::extensionUser);
    std::string group(deployment::netextGroup);
    std::string resolvConf = "/etc/resolv.conf";
    std::vector<std::string> appGroups;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i so the loop skips it; when
        // "--socket" is the last argument, usage goes to stderr and the process exits with status
        // 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(std::cerr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        }
        // A repeated option keeps its last value, except --app-group, whose values are all
        // collected.
        if (arg == "--socket")
            options.socketPath = value();
        else if (arg == "--state-dir")
            options.stateDir = value();
        else if (arg == "--extension-user")
            user = value();
        else if (arg == "--group")
            group = value();
        else if (arg == "--app-group")
            appGroups.push_back(value());
        else if (arg == "--resolv-conf")
            resolvConf = value();
        else {
            // An unknown argument gets the same usage text and status 2 as a missing value.
            usage(std::cerr);
            return 2;
        }
    }
    // Any --app-group given replaces the defaults entirely rather than adding to them.
    options.applicationGroups = appGroups.empty() ? defaultApplicationGroups() : appGroups;
    // Checked after parsing, so --help works for any user.
    if (::geteuid() != 0) {
        std::cerr << "netextd: must run as root\n";
        return 1;
    }
    std::string error;
    // The || short-circuits, so the group is not resolved when the user fails, and error holds the
    // first failure.
    if (!resolveUser(user, options.extensionUid, options.extensionGid, error)
        || !resolveGroup(group, options.authorisedGroup, error)) {
        std::cerr << "netextd: " << error << "\n";
        return 1;
    }
    // Checked only after the user and group are resolved; a relative path is refused before
    // anything is created.
    if (!options.socketPath.is_absolute() || !options.stateDir.is_absolute()) {
        std::cerr << "netextd: the socket and state directory must be absolute paths\n";
        return 1;
    }

    // The descriptor stays open until main returns, because stopOnSignal later watches it. SIGPIPE
    // is ignored so that writing to a peer that hung up gives an error instead of ending the
    // process.
    const UniqueFd signals = blockStoppingSignals();
    ::signal(SIGPIPE, SIG_IGN);

    EventLoop loop;
    // Copied before options is moved into the Service, since options is moved-from afterwards; the
    // factory lambda captures its own copies so that it stays valid for as long as the service
    // keeps it.
    const std::filesystem::path stateDir = options.stateDir;
    // The loop is passed twice, once as the event loop and once as the timer source.
    Service service(std::move(options), loop, Clock::system(), loop,
        [stateDir, resolvConf] { return makeNetworkApplier(stateDir, resolvConf); });
    if (!service.start(error)) {
        std::cerr << "netextd: " << error << "\n";
        return 1;
    }
    // Signal handling is set up only after start succeeded, so a failed start returns through the
    // error path above.
    stopOnSignal(loop, service, signals.get());
    SleepWatcher sleepWatcher(loop, [&service](bool sleeping) {
        if (sleeping) {
            service.systemWillSleep();
        } else {
            service.systemDidWake();
        }
    });
    // Sleep relaying is optional: when the watcher cannot start, the service still runs and the
    // failure is only logged.
    if (!sleepWatcher.start()) {
        log::Logger("netextd", "service").info("logind is not reachable; sleep and wake are not relayed");
    }
    // run returns only when the loop stops; main then exits with status 0.
    loop.run();
    return 0;
}
