#pragma once

// Starting the tun-to-SOCKS forwarder: its configuration text, finding the tunnel's descriptor,
// and the operations of the forwarder and the proxy core as the provider uses them (replaceable
// in tests).

#include "kelvra/fwd/fwd_api.h"
#include "kelvra/xraycore/xraycore.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_vless_linux {

struct ForwarderOperations {
    std::function<std::int32_t(const std::uint8_t *, std::uint32_t, std::int32_t)> runWithDescriptor;
    std::function<std::int32_t(std::string_view)> runFindingDescriptor;
    std::function<void()> quit;
    std::function<kelvra::fwd::Statistics()> statistics;
    // Runs on exactly the given queues of one multi-queue device (empty: not available).
    std::function<std::int32_t(const std::uint8_t *, std::uint32_t, const std::int32_t *, std::uint32_t)>
        runWithDescriptors;
    // Resets the open flows and refuses new ones while the run goes on, waiting at most the limit
    // for the resets (empty: not available).
    std::function<bool(std::chrono::milliseconds)> closeFlows;

    static ForwarderOperations real();
};

struct CoreOperations {
    std::function<void()> setMemoryLimit;
    std::function<bool(
        std::string_view, std::shared_ptr<kelvra::xraycore::XRayLogger>, std::optional<kelvra::xraycore::XRayError> *)>
        start;
    std::function<void()> stop;
    std::function<std::string()> version;
    std::function<void(std::string_view, std::int64_t *, std::optional<kelvra::xraycore::XRayError> *)> measureDelay;
    // Who hears of an engine that ends by itself while it runs (XRaySetExitHandler).
    std::function<void(std::function<void(const kelvra::xraycore::XRayError &)>)> setExitHandler;

    static CoreOperations real();
};

// Keeps a quit from outliving the launch it was meant for: a quit reaches the forwarder only
// while a run of this launch is about to start or runs, and a launch whose stop was asked before
// its thread got going never runs at all. So no stale quit ends a later run, and no late thread
// starts a second forwarder.
class ForwarderGate {
public:
    explicit ForwarderGate(ForwarderOperations operations)
        : operations_(std::move(operations))
    {
    }
    // On the worker thread: true when the run may go ahead (then call runFinished() after it).
    bool beginRun(const std::function<bool()> &stopRequested);
    void runFinished();
    void quit();
    // The forwarder's closeFlows for the run of this launch; false when it does not run.
    bool closeFlows(std::chrono::milliseconds limit);
    const ForwarderOperations &operations() const { return operations_; }

private:
    ForwarderOperations operations_;
    std::mutex mutex_;
    bool running_ = false;
};

// The flows the forwarder refused at its session limit, for the extension's own log: a line when
// the count has grown, at most one per `spacing`, and a last one at the stop for what is left.
class RefusedFlowsReport {
public:
    using Time = std::chrono::steady_clock::time_point;
    explicit RefusedFlowsReport(std::chrono::seconds spacing = std::chrono::seconds(60))
        : spacing_(spacing)
    {
    }
    // The line to log now, if any; `refusedSinceStart` is the forwarder's count.
    std::optional<std::string> update(std::uint64_t refusedSinceStart, Time now, bool last = false);

private:
    std::chrono::seconds spacing_;
    std::uint64_t reported_ = 0;
    std::optional<Time> lastLine_;
};

// The forwarder's 16-line YAML configuration text, without a final line feed.
std::string fwdConfigText(std::int64_t socksPort, const std::string &logFile);

// A descriptor the tunnel's packets can be read from: a TUN device (TUNGETIFF), with its
// interface index ("unit") and name.
struct UtunFileDescriptorCandidate {
    std::int32_t fd = -1;
    std::uint32_t unit = 0;
    std::string name;
    std::string logDescription() const;
};

std::optional<UtunFileDescriptorCandidate> utunCandidate(std::int32_t fd);
std::string describeUtunFileDescriptor(std::int32_t fd);
std::vector<UtunFileDescriptorCandidate> utunFileDescriptorCandidates();
std::string describeUtunFileDescriptorCandidates(const std::vector<UtunFileDescriptorCandidate> &candidates);

// The descriptor at "socket.fileDescriptor", tried twelve times 50 ms apart; when none is a TUN
// device, the only TUN device among the process's descriptors; else nothing.
std::optional<std::int32_t> findTunnelDescriptor(const std::function<std::optional<int>()> &readKeyPath,
    const std::function<void(std::chrono::milliseconds)> &sleep);

// The queues the forwarder runs on: the tunnel's descriptor first, then those of the packet flow's
// queues that belong to the same TUN device (at most kelvra::fwd::kMaxQueues in all).
std::vector<std::int32_t> tunnelQueues(std::int32_t descriptor, const std::vector<int> &packetFlowQueues);

// A directory of this process's own for files when no container is configured, made at the first
// call.
std::filesystem::path privateTemporaryDirectory();
// Removes that directory with everything in it, if it was made: at the end of the session.
void removePrivateTemporaryDirectory();

} // namespace morvane_vless_linux
