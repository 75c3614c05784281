#pragma once

// Activation through the tunnel service: its client's activateExtension(identifier) answers
// "completed", "needsApproval" or "failed:<code>:<text>". The call may block on the service's
// socket, so it runs on the thread pool and its answer comes back on the main loop.

#include "extension_activator.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::host {

// Reads one answer text of the service. Anything else than the three forms is a failure that
// names the text (code EPROTO).
ActivationAnswer parseServiceAnswer(const std::string &text);

class TunnelServiceActivator : public ExtensionActivator {
public:
    // The service client's blocking call. A std::system_error it throws (the service cannot be
    // reached) becomes "failed:<errno>:<text>".
    using ActivateCall = std::function<std::string(const std::string &identifier)>;

    explicit TunnelServiceActivator(ActivateCall activate);
    ~TunnelServiceActivator() override;

    void requestActivation(const std::string &identifier, AnswerCallback onAnswer) override;

private:
    ActivateCall activate_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kelvra::host
