#pragma once

// A network namespace of the test's own, named with its pid, that the calling thread can enter.
// Removed in the destructor, even when the test fails.

#include <string>

namespace kelvra::testing {

class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string &tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    bool created() const { return created_; }
    const std::string &name() const { return name_; }

    // Moves the calling thread into the namespace; leave() (or the destructor) moves it back.
    bool enter();
    void leave();

    // Runs "ip -n <name> <arguments>" and returns its standard output; the status goes to *status.
    std::string ip(const std::string &arguments, int *status = nullptr) const;

private:
    std::string name_;
    bool created_ = false;
    int originalFd_ = -1;
};

// Runs a shell command, logging it, and returns its standard output.
std::string runCommand(const std::string &command, int *status = nullptr);

} // namespace kelvra::testing
