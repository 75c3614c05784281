#pragma once

// One proxy core: an engine child owned by this runner. Several runners may run at once in one
// process (each with its own configuration and ports); stopping or replacing one never touches the
// engine of another. The six XRay operations work on one runner of their own. Every call is
// thread-safe and blocking; none of them may run on a UI thread.

#include "kelvra/xraycore/xraycore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::xraycore {

class CoreRunner {
public:
    CoreRunner();
    ~CoreRunner(); // stops the engine
    CoreRunner(const CoreRunner &) = delete;
    CoreRunner &operator=(const CoreRunner &) = delete;

    // As XRayStart, for this runner's engine only.
    bool start(std::string_view configuration, std::shared_ptr<XRayLogger> logger, std::optional<XRayError> *error);
    // Lets the next starts' inbounds listen on unix sockets directly inside this directory, which the
    // caller keeps private; every other listener stays on loopback. Should this process end without
    // stopping the engine (a crash, kill -9), the directory goes with the engine.
    void setSocketDirectory(std::filesystem::path directory);
    // The statistics API's address for the engine's control tool (e.g. "unix:///path"), in place of
    // the one the configuration names.
    void setStatsServer(std::string server);
    // As XRayStop, for this runner's engine only.
    void stop();
    // As XRaySetExitHandler, for this runner's engine only.
    void setExitHandler(std::function<void(const XRayError &)> handler);
    // As XRayMeasureDelay, through this runner's configuration.
    void measureDelay(std::string_view url, std::int64_t *delay, std::optional<XRayError> *error);
    // As XRayQueryStats, from this runner's engine.
    std::string queryStats(std::string_view pattern);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kelvra::xraycore
