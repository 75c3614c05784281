// The tunnel service with a recording network applier, for tests that kill and restart it.
//   netext_test_daemon SOCKET STATE_DIR APPLIER_LOG

#include "event_loop.h"
#include "fake_applier.h"
#include "service.h"

#include <iostream>

using namespace kelvra;
using namespace kelvra::netext;

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: netext_test_daemon SOCKET STATE_DIR APPLIER_LOG\n";
        return 2;
    }
    ServiceOptions options;
    options.socketPath = argv[1];
    options.stateDir = argv[2];
    options.extensionUid = 65534;
    options.extensionGid = 65534;
    options.authorisedGroup = 4242;
    const std::string log = argv[3];
    EventLoop loop;
    Service service(
        options, loop, Clock::system(), loop, [log] { return std::make_unique<testing::FakeApplier>(nullptr, log); });
    std::string error;
    if (!service.start(error)) {
        std::cerr << error << "\n";
        return 1;
    }
    loop.run();
    return 0;
}
