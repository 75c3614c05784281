#pragma once

// The extension side of the tunnel service: a packet-tunnel provider base class whose callbacks
// the service drives over the extension's private channel, and the entry into that mode.

#include "kelvra/netext/network_settings.h"
#include "kelvra/netext/types.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvra::netext {

class ProviderChannel;

// The packets of the tunnel: the TUN descriptor the service hands over with the first settings.
class PacketFlow {
public:
    // The value at a key path; "socket.fileDescriptor" is the TUN descriptor once the first
    // settings are applied. Nothing for any other key path, or before that.
    std::optional<int> valueForKeyPath(std::string_view keyPath) const;

    // Every queue of the multi-queue TUN device the service handed over, the first being
    // "socket.fileDescriptor" (one queue per packet thread the forwarder may run); empty before
    // the first settings are applied. The descriptors stay the packet flow's.
    std::vector<int> queueDescriptors() const;

private:
    friend class ProviderChannel;
    friend class PacketTunnelProvider;
    void replaceDescriptors(int fd, std::vector<int> furtherQueues);
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::vector<int> furtherQueues_;
};

class PacketTunnelProvider {
public:
    using StartCompletion = std::function<void(std::optional<Error>)>;
    using StopCompletion = std::function<void()>;
    using MessageCompletion = std::function<void(std::optional<Bytes>)>;
    using SleepCompletion = std::function<void()>;
    using SettingsCompletion = std::function<void(std::optional<Error>)>;

    PacketTunnelProvider();
    virtual ~PacketTunnelProvider();
    PacketTunnelProvider(const PacketTunnelProvider &) = delete;
    PacketTunnelProvider &operator=(const PacketTunnelProvider &) = delete;

    // Callbacks, called one at a time on the provider's queue. Each completion must be called
    // exactly once, from any thread.
    virtual void startTunnel(const std::optional<PropertyMap> &options, StartCompletion completion) = 0;
    virtual void stopTunnel(StopReason reason, StopCompletion completion) = 0;
    // completion is empty when the sender wants no reply.
    virtual void handleAppMessage(const Bytes &message, MessageCompletion completion);
    virtual void sleep(SleepCompletion completion);
    virtual void wake();

    // Asks the service to apply settings (or, with nothing, to clear them). The completion runs
    // on the channel's reader thread, so the provider's queue may wait for it.
    void setTunnelNetworkSettings(const std::optional<TunnelNetworkSettings> &settings, SettingsCompletion completion);
    // Ends the tunnel from inside; the service then calls stopTunnel with providerFailed.
    void cancelTunnelWithError(const std::optional<Error> &error);

    // The stored configuration's protocol, set before startTunnel is called.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    PacketFlow &packetFlow() { return packetFlow_; }

private:
    friend class ProviderChannel;
    PacketFlow packetFlow_;
    mutable std::mutex mutex_;
    std::optional<TunnelProviderProtocol> protocol_;
    ProviderChannel *channel_ = nullptr;
};

// Serves the provider over the channel the service handed this process (descriptor named by
// KELVRA_NETEXT_FD), calling its callbacks on the calling thread until the service hangs up.
// Returns 0 then, or 1 when there is no channel.
int startSystemExtensionMode(PacketTunnelProvider &provider);

// The same over an explicit connected socket (owned by the call).
int serveProvider(PacketTunnelProvider &provider, int socket);

} // namespace kelvra::netext
