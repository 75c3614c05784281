#pragma once

// The proxy core's operations. They run one core per process: the core is an outside engine
// executable (`xray` when installed, else Debian's v2ray 4.34) run as a child of this process. A
// process that needs more cores at once gives each its own CoreRunner (core_runner.h). Every call
// is thread-safe and blocking; none of them may run on a UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::xraycore {

// Receives the core's log, one line at a time, on a thread of the core.
class XRayLogger {
public:
    virtual ~XRayLogger() = default;
    virtual void logInput(std::string line) = 0;
};

// The core's error: a description the caller passes on unchanged.
struct XRayError {
    std::string description;
};

// Gives the next starts the engine's memory limit (GOMEMLIMIT for a Go engine). Called immediately
// before every XRayStart.
void XRaySetMemoryLimit();

// Runs the configuration (Xray JSON text; it goes to the engine on standard input only). A
// configuration the engine cannot honour is refused before anything else happens: a core that runs
// already keeps running then. Otherwise the running core is stopped first. True once the engine runs
// and the configuration's first local inbound accepts connections. False when the configuration is
// refused, or the engine fails to start or dies while starting; `error`, when given, then holds the
// reason, for an engine failure the engine's own error line. The logger receives the engine's log
// lines and is kept until the core stops. Every engine line, in the logger and in `error`, has the
// configuration's secrets (user ids, passwords, keys) replaced by "[secret]". The engine's access
// log is always off ("log.access": "none"): visited destinations never reach the logger.
bool XRayStart(std::string_view configuration, std::shared_ptr<XRayLogger> logger, std::optional<XRayError> *error);

// Stops whatever the core runs: SIGTERM, a bounded wait, SIGKILL. Idempotent, never fails. It
// returns once the engine is gone.
void XRayStop();

// Called once, on a thread of the core, when an engine that XRayStart started ends (its own exit, a
// signal, its supervisor's end) without XRayStop or a new start having asked for it; given how it
// ended and then its error line if it wrote one ("killed by signal 9 (SIGKILL); last output: ...",
// "exited with status 2; last output: panic: ..."). The engine is reaped by then; the core counts
// as running until it is stopped. The handler must not wait for a stop of the core. Empty: nobody.
// A handler replaced or cleared here is not called any more once this returns: a call of it in
// progress on another thread is waited for (a call on this thread, from inside the handler, is not).
void XRaySetExitHandler(std::function<void(const XRayError &)> handler);

// The engine's name and version, for example "V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8
// linux/amd64)"; a text saying so when no engine is installed.
std::string XRayGetVersion();

// One request for the URL through the running core's local inbound; `delay` (preset to -1 by the
// caller) receives its time in milliseconds, and stays -1 when the request failed, the core does not
// run, or the local proxy answered that it could not reach the server (502, 503, 504).
void XRayMeasureDelay(std::string_view url, std::int64_t *delay, std::optional<XRayError> *error);

// The running core's counters whose names contain the pattern (all for the empty pattern), one
// "name>>>value" line each, for example "outbound>>>proxy>>>traffic>>>uplink>>>113". Empty when the
// core does not run or its configuration has no statistics API.
std::string XRayQueryStats(std::string_view pattern);

} // namespace kelvra::xraycore
