// The tunnel service with a recording network applier, for tests that kill, stop and restart it.
//   netext_test_daemon SOCKET STATE_DIR APPLIER_LOG
//   netext_test_daemon SOCKET STATE_DIR --real RESOLV_CONF   the machine's applier, resolv.conf only

#include "event_loop.h"
#include "fake_applier.h"
#include "kelvra/netext/linux_network_applier.h"
#include "service.h"
#include "termination.h"

#include <filesystem>
#include <iostream>

using namespace kelvra;
using namespace kelvra::netext;

int main(int argc, char **argv)
{
    const bool real = argc == 5 && std::string(argv[3]) == "--real";
    if (argc != 4 && !real) {
        std::cerr << "usage: netext_test_daemon SOCKET STATE_DIR APPLIER_LOG\n";
        return 2;
    }
    ServiceOptions options;
    options.socketPath = argv[1];
    options.stateDir = argv[2];
    options.extensionUid = 65534;
    options.extensionGid = 65534;
    options.authorisedGroup = 4242;
    options.applicationGroups = {"group.com.example.test", "group.com.example.old"};
    // The extension's temporary directories are looked for beside the state directory, never in
    // the machine's /tmp, where other tests' extensions (of the same user) keep theirs.
    options.extensionTemporaryRoot = options.stateDir.parent_path() / "extension-tmp";
    std::filesystem::create_directories(options.extensionTemporaryRoot);
    std::filesystem::permissions(
        options.extensionTemporaryRoot, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string log = argv[3];
    const std::string resolvConf = real ? argv[4] : "";
    const std::filesystem::path stateFile = options.stateDir / "network-state.json";
    const UniqueFd signals = blockStoppingSignals();
    EventLoop loop;
    Service service(options, loop, Clock::system(), loop, [=]() -> std::unique_ptr<NetworkApplier> {
        if (!real) {
            return std::make_unique<testing::FakeApplier>(nullptr, log);
        }
        // Never the machine's resolver service: the test's namespace shares its bus, not its links.
        NetworkApplierOptions applier;
        applier.stateFile = stateFile;
        applier.resolvConfPath = resolvConf;
        applier.resolved = NetworkApplierOptions::Resolved::off;
        return makeLinuxNetworkApplier(applier);
    });
    std::string error;
    if (!service.start(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    stopOnSignal(loop, service, signals.get());
    loop.run();
    return 0;
}
