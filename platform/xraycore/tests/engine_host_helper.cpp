// Plays a host that runs one engine: makes the engine's private directory, starts the core with it
// (the engine the environment names, else the system's), says "started" and waits to be killed.
// With KELVRA_HELPER_NOT_DUMPABLE set it first makes itself not dumpable, as the tunnel's extension
// does.

#include "kelvra/xraycore/core_runner.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class QuietLogger : public kelvra::xraycore::XRayLogger {
public:
    void logInput(std::string) override { }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: engine_host_helper CONFIG PRIVATE-DIRECTORY" << std::endl;
        return 2;
    }
    if (std::getenv("KELVRA_HELPER_NOT_DUMPABLE") != nullptr) {
        ::prctl(PR_SET_DUMPABLE, 0);
    }
    if (::mkdir(argv[2], 0700) != 0) {
        std::perror("mkdir");
        return 1;
    }
    kelvra::xraycore::CoreRunner core;
    core.setSocketDirectory(argv[2]);
    std::optional<kelvra::xraycore::XRayError> error;
    if (!core.start(argv[1], std::make_shared<QuietLogger>(), &error)) {
        std::cout << "start failed: " << (error ? error->description : std::string()) << std::endl;
        return 1;
    }
    std::cout << "started" << std::endl;
    for (;;) {
        ::pause();
    }
}
