#pragma once

// Activation through the tunnel service: its client's activateExtension(identifier) answers
// "completed", "needsApproval" or "failed:<code>:<text>". When the service cannot be reached at
// all the answer is "failed:<errno>:<text>" of the failed connection.

#include "extension_activator.h"
#include "kelvra/netext/client.h"

#include <memory>
#include <string>

namespace kelvra::host {

// Reads one answer text of the service. Anything else than its forms is a failure that names the
// text (code EPROTO).
ActivationAnswer parseServiceAnswer(const std::string &text);

class TunnelServiceActivator : public ExtensionActivator {
public:
    // The client must outlive the activator; its completions must run on the main loop.
    explicit TunnelServiceActivator(netext::NetextClient &client);

    void requestActivation(const std::string &identifier, AnswerCallback onAnswer) override;

private:
    netext::NetextClient &client_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0); // answers after destruction are dropped
};

} // namespace kelvra::host
