#pragma once

// Drives a provider the way the tunnel service does, over the provider's real channel, with
// stand-ins for the proxy core and the forwarder that record what they are asked.

#include "kelvra/netext/wire.h"
#include "morvane_vless_packet_tunnel_provider.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane_vless_linux::testing {

using namespace std::chrono_literals;

// What the stand-ins and the service were asked, in order.
class EventLog {
public:
    void add(const std::string &event);
    std::vector<std::string> events() const;
    bool waitFor(const std::string &event, std::chrono::milliseconds timeout = 5s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The proxy core: starts as scripted, records start and stop.
struct FakeCore {
    enum class Start { ok, error, unknownError } start = Start::ok;
    std::string errorText = "v2ray 4.34 / outbound proxy / REALITY is not supported";
    std::int64_t delay = 42;
    std::optional<std::string> delayError;
    std::vector<std::string> delayUrls;
    CoreOperations operations(EventLog &log);
    // The engine ends by itself: its exit handler hears it.
    void engineEnds(const std::string &why);

private:
    std::mutex exitMutex_;
    std::function<void(const kelvra::xraycore::XRayError &)> exitHandler_;
};

// The forwarder: a run blocks until quit, or exits by itself with a code after a delay.
struct FakeForwarder {
    std::optional<std::int32_t> exitCode; // exit by itself with this code...
    std::chrono::milliseconds exitAfter {0}; // ...this long after the run began
    kelvra::fwd::Statistics stats {3, 3000, 5, 50000};
    std::string lastConfig;
    std::mutex mutex;
    std::condition_variable changed;
    bool quitPending = false;
    // A forwarder that does not end when asked: its quit is recorded and then ignored.
    bool ignoresQuit = false;
    ForwarderOperations operations(EventLog &log);
};

class FakeService {
public:
    enum class Answer { ok, refuse, never };

    FakeService(kelvra::netext::PacketTunnelProvider &provider, EventLog &log);
    ~FakeService();

    void start(const kelvra::netext::PropertyMap &providerConfiguration);
    // The start's answer: nothing while none came; then the error or nothing.
    std::optional<std::optional<kelvra::netext::Error>> waitStartDone(std::chrono::milliseconds timeout = 10s);
    void stop(int reason);
    bool waitStopDone(std::chrono::milliseconds timeout = 10s);
    std::vector<kelvra::netext::Error> cancels() const;
    std::vector<nlohmann::json> appliedSettings() const;

    std::atomic<Answer> applyAnswer {Answer::ok};
    std::atomic<Answer> clearAnswer {Answer::ok};

private:
    void readLoop();

    EventLog &log_;
    std::thread providerThread_;
    std::thread readerThread_;
    std::unique_ptr<kelvra::netext::FrameChannel> channel_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::optional<kelvra::netext::Error>> startDone_;
    bool stopDone_ = false;
    std::vector<kelvra::netext::Error> cancels_;
    std::vector<nlohmann::json> applied_;
    std::uint64_t nextCall_ = 1;
};

// A provider configuration with a WS+TLS configuration that has a SOCKS inbound.
kelvra::netext::PropertyMap providerConfiguration(const std::string &xrayConfig);
std::string sampleXrayConfig();

} // namespace morvane_vless_linux::testing
