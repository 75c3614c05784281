#pragma once

// How the host asks for a system extension to be activated: the tunnel service on Linux, a fake
// in tests.

#include <cstdint>
#include <functional>
#include <string>

namespace kelvra::host {

// One answer to an activation request.
struct ActivationAnswer {
    enum class Kind {
        needsApproval, // registered, waiting for an administrator's approval
        completed, // registered and approved: ready to run
        needsReboot, // done, takes effect after a restart
        failed, // refused or not reachable; code and description say why
    };
    Kind kind = Kind::failed;
    std::int64_t code = 0;
    std::string description;

    friend bool operator==(const ActivationAnswer &, const ActivationAnswer &) = default;
};

class ExtensionActivator {
public:
    using AnswerCallback = std::function<void(const ActivationAnswer &answer)>;

    virtual ~ExtensionActivator() = default;

    // Submits one activation request for the extension with this identifier. Each answer of that
    // request reaches onAnswer on the main loop, never inside this call. A request may answer more
    // than once (a later approval), or never.
    virtual void requestActivation(const std::string &identifier, AnswerCallback onAnswer) = 0;
};

} // namespace kelvra::host
