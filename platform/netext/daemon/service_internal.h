#pragma once

// What the parts of the service (requests, configurations, sessions, administration) share
// inside the service; not for other code.

#include "service.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvra::netext {

struct Service::Session {
    std::string configuration;
    std::optional<uid_t> owner; // the configuration's owner when the session was started
    VpnStatus status = VpnStatus::disconnected;
    std::optional<std::int64_t> connectedDate;
    // Why the extension ended this session by itself; cleared by the next start.
    std::optional<SessionEnd> ended;
    std::unique_ptr<FrameChannel> channel;
    std::optional<ExtensionProcess> process;
    std::unique_ptr<NetworkApplier> applier;
    bool tunPassed = false;
    std::uint64_t startCall = 0;
    std::uint64_t stopCall = 0;
    std::unique_ptr<TimerSource::Timer> deadline;
    // A start waiting for this session's stop; it may be for another configuration, since
    // one tunnel runs at a time. Every user has at most one waiting, over all sessions.
    struct Waiter {
        std::uint64_t connection;
        nlohmann::json id;
        nlohmann::json options;
        std::string configuration;
        uid_t requester; // who sent the start
    };
    std::vector<Waiter> startsAfterStop;
    struct PendingMessage {
        std::uint64_t connection;
        nlohmann::json id;
        std::unique_ptr<TimerSource::Timer> limit;
    };
    std::map<std::uint64_t, PendingMessage> messages;
};

struct Service::Request {
    std::uint64_t connection = 0; // 0 for the extension's channel
    Session *session = nullptr; // set for the extension's channel
    std::optional<PeerCredentials> peer;
    nlohmann::json body;
    nlohmann::json id;
    std::size_t size = 0; // bytes of the frame's JSON text
};

namespace service_detail {

const char *statusName(VpnStatus status);
bool isActive(VpnStatus status);
// The text at key, or nothing when it is missing or not a text.
const std::string *textField(const nlohmann::json &body, const char *key);

} // namespace service_detail

} // namespace kelvra::netext
