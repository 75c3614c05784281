/*
 * Wires the forwarder and proxy-core operations to the real library functions and provides the
 * helpers the provider uses to start the forwarder. ForwarderGate holds a running flag under one
 * mutex, so quit() and closeFlows() reach the forwarder only between beginRun() and runFinished().
 * RefusedFlowsReport turns the forwarder's cumulative refused-flow count into spaced log lines.
 * findTunnelDescriptor reads the tunnel descriptor with retries and falls back to scanning the
 * process's descriptors for TUN devices, and tunnelQueues adds further queues of that same device.
 * A mutex-guarded, process-private temporary directory is made on first use and removed at the
 * end.
 */
#include "tunnel_forwarder.h"

#include "tunnel_log.h"
#include "tunnel_network_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {

// Aggregate initialization is positional, so these functions must stay in the order of
// ForwarderOperations' members; a swap that still type-checks would silently bind the wrong call.
ForwarderOperations ForwarderOperations::real()
{
    return ForwarderOperations {kelvra::fwd::runWithDescriptor, kelvra::fwd::runFindingDescriptor, kelvra::fwd::quit,
        kelvra::fwd::statistics, kelvra::fwd::runWithDescriptors, kelvra::fwd::closeFlows};
}

// Positional like ForwarderOperations::real(): the order must match CoreOperations' members,
// setMemoryLimit through setExitHandler.
CoreOperations CoreOperations::real()
{
    return CoreOperations {kelvra::xraycore::XRaySetMemoryLimit, kelvra::xraycore::XRayStart,
        kelvra::xraycore::XRayStop, kelvra::xraycore::XRayGetVersion, kelvra::xraycore::XRayMeasureDelay,
        kelvra::xraycore::XRaySetExitHandler};
}

// Checking stopRequested and setting running_ under the mutex that quit() takes means no quit can
// fall between the check and the flag; a quit that comes after this returns true sees running_ and
// reaches the forwarder.
bool ForwarderGate::beginRun(const std::function<bool()> &stopRequested)
{
    std::lock_guard lock(mutex_);
    if (stopRequested()) {
        return false;
    }
    running_ = true;
    return true;
}

// Clearing the flag stops a later quit() or closeFlows() from reaching a forwarder that has
// already ended or belongs to another launch.
void ForwarderGate::runFinished()
{
    std::lock_guard lock(mutex_);
    running_ = false;
}

void ForwarderGate::quit()
{
    std::lock_guard lock(mutex_);
    if (running_) {
        operations_.quit();
    }
}

// The && chain short-circuits, so an empty closeFlows function is never called and simply yields
// false.
bool ForwarderGate::closeFlows(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mutex_);
    return running_ && operations_.closeFlows && operations_.closeFlows(limit);
}

// With 60 s spacing: 3 at t=0 gives "3 new flows (3 since it started)"; 5 at t=10 s gives nothing
// and reported_ stays 3; 5 at t=70 s gives "2 new flows"; last=true skips the spacing check but
// not the unchanged-count check.
std::optional<std::string> RefusedFlowsReport::update(std::uint64_t refusedSinceStart, Time now, bool last)
{
    // A count below what was reported means the forwarder started over, and resetting keeps the
    // subtraction below from wrapping around.
    if (refusedSinceStart < reported_) {
        reported_ = 0; // a new run counts from zero
    }
    if (refusedSinceStart == reported_ || (!last && lastLine_ && now - *lastLine_ < spacing_)) {
        return std::nullopt;
    }
    const std::uint64_t fresh = refusedSinceStart - reported_;
    reported_ = refusedSinceStart;
    lastLine_ = now;
    return "FWD refused " + std::to_string(fresh) + " new flow" + (fresh == 1 ? "" : "s") + " at its session limit ("
        + std::to_string(refusedSinceStart) + " since it started)";
}

std::string fwdConfigText(std::int64_t socksPort, const std::string &logFile)
{
    return "tunnel:\n"
           "  mtu: 1280\n"
           "socks5:\n"
           "  port: "
        + std::to_string(socksPort)
        + "\n"
          "  address: 127.0.0.1\n"
          "  udp: 'udp'\n"
          "misc:\n"
          "  task-stack-size: 20480\n"
          "  tcp-buffer-size: 4096\n"
          "  max-session-count: 512\n"
          "  connect-timeout: 5000\n"
          "  tcp-read-write-timeout: 300000\n"
          "  udp-read-write-timeout: 60000\n"
          "  log-file: "
        + logFile
        + "\n"
          "  log-level: error\n"
          "  limit-nofile: 65535";
}

std::string UtunFileDescriptorCandidate::logDescription() const
{
    return "fd=" + std::to_string(fd) + "/unit=" + std::to_string(unit) + "/if=" + (name.empty() ? "?" : name);
}

// TUNGETIFF fails on descriptors that are not tun/tap devices, and the IFF_TUN test also rejects
// TAP devices; unit is if_nametoindex's answer, which is 0 when no interface has that name.
std::optional<UtunFileDescriptorCandidate> utunCandidate(std::int32_t fd)
{
    if (fd < 0) {
        return std::nullopt;
    }
    ifreq request {};
    if (::ioctl(fd, TUNGETIFF, &request) != 0 || (request.ifr_flags & IFF_TUN) == 0) {
        return std::nullopt;
    }
    // Forces termination so the name is a valid C string even if the kernel filled all IFNAMSIZ
    // bytes.
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    return UtunFileDescriptorCandidate {fd, ::if_nametoindex(request.ifr_name), request.ifr_name};
}

std::string describeUtunFileDescriptor(std::int32_t fd)
{
    if (auto candidate = utunCandidate(fd)) {
        return "utunValidation=ok unit=" + std::to_string(candidate->unit);
    }
    return "utunValidation=not-utun";
}

// Probes descriptors 0 through 1024 inclusive, and fcntl(F_GETFD) skips closed ones before the
// ioctl is tried.
std::vector<UtunFileDescriptorCandidate> utunFileDescriptorCandidates()
{
    std::vector<UtunFileDescriptorCandidate> candidates;
    for (int fd = 0; fd <= 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            continue;
        }
        if (auto candidate = utunCandidate(fd)) {
            candidates.push_back(*candidate);
        }
    }
    return candidates;
}

std::string describeUtunFileDescriptorCandidates(const std::vector<UtunFileDescriptorCandidate> &candidates)
{
    if (candidates.empty()) {
        return "none";
    }
    std::string text;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += candidates[i].logDescription();
    }
    return text;
}

// For example, nil on attempts 1 and 2 and a TUN fd 7 on attempt 3 returns 7 after two 50 ms
// sleeps; a non-negative fd that is not TUN stops the retries at once and goes straight to the
// scan.
std::optional<std::int32_t> findTunnelDescriptor(
    const std::function<std::optional<int>()> &readKeyPath, const std::function<void(std::chrono::milliseconds)> &sleep)
{
    std::vector<std::string> attempts;
    // Captures attempts by reference, so each call joins the entries logged so far.
    auto joinedAttempts = [&] { return joined(attempts, " | "); };
    for (int attempt = 1; attempt <= 12; ++attempt) {
        const std::optional<int> raw = readKeyPath();
        std::string entry = "#" + std::to_string(attempt) + " rawType=" + (raw ? "Int32" : "nil")
            + " raw=" + (raw ? std::to_string(*raw) : std::string("nil"));
        if (!raw || *raw < 0) {
            attempts.push_back(entry + " converted=nil");
            sleep(std::chrono::milliseconds(50));
            continue;
        }
        const std::string validation = describeUtunFileDescriptor(*raw);
        attempts.push_back(entry + " fd=" + std::to_string(*raw) + " " + validation);
        if (!utunCandidate(*raw)) {
            // Never hand the forwarder a descriptor that is not a TUN device: it would write IP
            // packets into whatever that descriptor is.
            errorLog("packetFlow file descriptor " + std::to_string(*raw) + " is not a TUN device; not using it");
            break;
        }
        debugLog("packetFlow fd KVC attempts: " + joinedAttempts());
        debugLog("Detected utun fd candidates before FWD start: "
            + describeUtunFileDescriptorCandidates(utunFileDescriptorCandidates()));
        debugLog("Using explicit packetFlow file descriptor " + std::to_string(*raw) + " for FWD");
        infoLog("Using explicit packetFlow file descriptor " + std::to_string(*raw) + " for FWD");
        return *raw;
    }
    const auto candidates = utunFileDescriptorCandidates();
    debugLog("Could not read packetFlow socket file descriptor; attempts: " + joinedAttempts());
    debugLog("Detected utun fd candidates after KVC failure: " + describeUtunFileDescriptorCandidates(candidates));
    // Only exactly one TUN descriptor is taken; none, or two or more, end in nullopt.
    if (candidates.size() == 1) {
        debugLog("Using the only detected utun file descriptor for FWD after KVC failure: "
            + candidates.front().logDescription());
        infoLog("Using only detected utun file descriptor " + std::to_string(candidates.front().fd)
            + " for FWD after KVC failure");
        return candidates.front().fd;
    }
    errorLog("Could not read packetFlow socket file descriptor; FWD will use fd autodetect fallback");
    return std::nullopt;
}

// The given descriptor is always first, even when it is not a TUN device, in which case it is the
// only queue. For example, descriptor 5 on tun0 with packet-flow queues {5, 6, 9}, where 9 is on
// tun1, gives {5, 6}.
std::vector<std::int32_t> tunnelQueues(std::int32_t descriptor, const std::vector<int> &packetFlowQueues)
{
    std::vector<std::int32_t> queues {descriptor};
    const auto device = utunCandidate(descriptor);
    if (!device) {
        return queues;
    }
    for (const int queue : packetFlowQueues) {
        if (queues.size() >= kelvra::fwd::kMaxQueues) {
            break;
        }
        const auto candidate = utunCandidate(queue);
        if (candidate && candidate->name == device->name
            && std::find(queues.begin(), queues.end(), queue) == queues.end()) {
            queues.push_back(queue);
        }
    }
    return queues;
}

namespace {

// Guards temporaryMade, so concurrent first calls make only one directory.
std::mutex temporaryMutex;
std::optional<std::filesystem::path> temporaryMade; // the directory mkdtemp made, once made

} // namespace

// mkdtemp replaces the XXXXXX in pattern in place and creates the directory with mode 0700. On
// failure the shared temporary directory is returned and nothing is cached, so the next call tries
// again.
std::filesystem::path privateTemporaryDirectory()
{
    std::lock_guard lock(temporaryMutex);
    if (temporaryMade) {
        return *temporaryMade;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "com.kelvravpn.app.XrayTunnel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::filesystem::temp_directory_path();
    }
    temporaryMade = std::filesystem::path(pattern);
    return *temporaryMade;
}

// The error_code overload keeps remove_all from throwing, and the reset lets a later call make a
// fresh directory.
void removePrivateTemporaryDirectory()
{
    std::lock_guard lock(temporaryMutex);
    if (temporaryMade) {
        std::error_code error;
        std::filesystem::remove_all(*temporaryMade, error);
        temporaryMade.reset();
    }
}

} // namespace morvane_vless_linux
