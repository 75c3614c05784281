#pragma once

// Answers the method channel "kelvra/systemextension": "activate" asks for the packet-tunnel
// extension's activation, "status" tells the last state.

#include "extension_activator.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/system/log.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::host {

inline constexpr const char *systemExtensionChannel = "kelvra/systemextension";

// The answer text of an activation answer, as the channel replies it.
std::string answerText(const ActivationAnswer &answer);

class SystemExtensionInstaller {
public:
    // hostPath: the host's own installed location, named in the log.
    SystemExtensionInstaller(ExtensionActivator &activator, std::string hostPath);
    SystemExtensionInstaller(const SystemExtensionInstaller &) = delete;
    SystemExtensionInstaller &operator=(const SystemExtensionInstaller &) = delete;

    // Installs the method-call handler on the channel of this messenger.
    void registerChannel(channels::Messenger &messenger);

    // "unknown", "requested" or the last answer text.
    const std::string &lastState() const { return lastState_; }

    void handle(const channels::MethodCall &call, const channels::Responder &responder);

private:
    struct PendingReply {
        std::uint64_t request;
        channels::Responder responder;
    };

    void activate(const std::optional<std::string> &identifier, const channels::Responder &responder);
    void answer(std::uint64_t request, const std::string &text);

    ExtensionActivator &activator_;
    std::string hostPath_;
    log::Logger log_ {"com.kelvravpn.app", "systemextension"};
    std::optional<PendingReply> pending_;
    std::string lastState_ = "unknown";
    std::uint64_t lastRequest_ = 0;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0); // answers after destruction are dropped
};

} // namespace kelvra::host
