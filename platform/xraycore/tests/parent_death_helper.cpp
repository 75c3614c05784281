// Starts the core from a thread that ends at once, says whether the engine outlived that thread,
// then exits without stopping the core: the engine must die with this process.

#include "kelvra/xraycore/xraycore.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>

namespace {

class PrintingLogger : public kelvra::xraycore::XRayLogger {
public:
    void logInput(std::string line) override
    {
        std::lock_guard lock(mutex_);
        if (line.rfind("pid ", 0) == 0) {
            pid_ = std::stoi(line.substr(4));
            std::cout << "engine " << pid_ << std::endl;
        }
    }
    int pid()
    {
        std::lock_guard lock(mutex_);
        return pid_;
    }

private:
    std::mutex mutex_;
    int pid_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    auto logger = std::make_shared<PrintingLogger>();
    bool started = false;
    std::thread([&] { started = kelvra::xraycore::XRayStart(argv[1], logger, nullptr); }).join();
    if (!started) {
        std::cout << "start failed" << std::endl;
        return 1;
    }
    // The engine's first line may reach the logger a moment after the start, later on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logger->pid() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time for a death tied to the starting thread to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool alive = logger->pid() > 0 && ::kill(logger->pid(), 0) == 0;
    std::cout << (alive ? "alive after the starting thread ended" : "died with the starting thread") << std::endl;
    std::_Exit(0);
}
