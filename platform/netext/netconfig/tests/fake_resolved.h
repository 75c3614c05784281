#pragma once

// A private D-Bus daemon with a stand-in for systemd-resolved's manager object on it, recording
// each call it answers. Calls named in failing() are answered with an error.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct sd_bus;

namespace kelvra::testing {

class FakeResolved {
public:
    FakeResolved();
    ~FakeResolved();
    FakeResolved(const FakeResolved &) = delete;
    FakeResolved &operator=(const FakeResolved &) = delete;

    // Starts the bus; with claimName the stand-in takes resolved's name on it.
    bool start(bool claimName);
    const std::string &address() const { return address_; }

    std::vector<std::string> calls();
    void fail(const std::string &method, bool failing = true);

    // Used by the method handlers.
    void record(const std::string &call);
    bool failing(const std::string &method);

private:
    void serve();

    pid_t daemon_ = -1;
    std::string address_;
    sd_bus *bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> failing_;
};

} // namespace kelvra::testing
