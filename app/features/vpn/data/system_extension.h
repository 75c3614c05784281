#pragma once

// The client of the method channel "kelvra/systemextension": asks the host to activate the
// packet-tunnel extension and hands back the host's answer text.

#include "kelvra/channels/messenger.h"

#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace kelvra::vpn {

class SystemExtension {
public:
    static constexpr std::string_view channelName = "kelvra/systemextension";
    static constexpr std::string_view extensionIdentifier = "com.kelvravpn.app.XrayTunnel";

    // Without a messenger nothing answers the channel, which counts as an activated extension.
    // The messenger must outlive this client.
    explicit SystemExtension(channels::Messenger *messenger);

    // "needsApproval", "inProgress", "completed", "needsReboot" or "failed:<code>:<text>" as the
    // host answers; a null answer or an absent handler gives "completed", an error reply
    // "failed:<its code>". Any other answer raises std::runtime_error.
    QCoro::Task<std::string> activate();

private:
    channels::Messenger *messenger_;
};

} // namespace kelvra::vpn
