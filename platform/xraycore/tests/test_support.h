#pragma once

// Helpers shared by the core's tests: a logger that keeps lines, free loopback ports, process checks.

#include "kelvra/xraycore/xraycore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelvra::xraycore::testing {

class RecordingLogger : public XRayLogger {
public:
    void logInput(std::string line) override;
    std::vector<std::string> lines() const;
    bool contains(const std::string &line) const;
    // Waits until a line starting with `prefix` arrived; returns it, or empty after the limit.
    std::string waitForPrefix(const std::string &prefix, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

// A TCP port on 127.0.0.1 that nothing listens on now.
int freeTcpPort();
// Whether a TCP listener on 127.0.0.1 accepts at the port.
bool tcpAccepts(int port);
// Whether a listener could bind the TCP port on 127.0.0.1, and (for `udp`) the UDP port too,
// waiting at most `limit` for it (the last connections of a process that just ended close after it).
bool portIsFree(int port, bool udp = false, std::chrono::milliseconds limit = std::chrono::milliseconds(0));
// Whether the process is gone (or a zombie), waiting at most `limit` for it.
bool processGone(int pid, std::chrono::milliseconds limit);
// The parent of a running process, or 0.
int parentOf(int pid);

} // namespace kelvra::xraycore::testing
