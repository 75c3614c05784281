#pragma once

// One proxy core as the runners use it: the adapter's CoreRunner (its own engine child) in the
// host, a scripted stand-in in tests.

#include "kelvra/xraycore/xraycore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_vless_linux {

class ProxyCore {
public:
    virtual ~ProxyCore() = default;
    // Gives the engine its memory limit, then starts it; as XRayStart.
    virtual bool start(std::string_view configuration, std::shared_ptr<kelvra::xraycore::XRayLogger> logger,
        std::optional<kelvra::xraycore::XRayError> *error)
        = 0;
    virtual void stop() = 0;
    virtual void measureDelay(
        std::string_view url, std::int64_t *delay, std::optional<kelvra::xraycore::XRayError> *error)
        = 0;
    virtual std::string queryStats(std::string_view pattern) = 0;
    // Before a start: inbounds may listen on unix sockets directly inside this private directory.
    virtual void allowSocketDirectory(const std::filesystem::path &) { }
    // Before a start: where the statistics API answers, in place of the configuration's address.
    virtual void useStatsServer(const std::string &) { }
    // Who hears, on a thread of the core, of an engine that ends by itself while it runs
    // (XRaySetExitHandler); the handler must not stop the core itself.
    virtual void setExitHandler(std::function<void(const kelvra::xraycore::XRayError &)>) { }
};

using ProxyCoreFactory = std::function<std::unique_ptr<ProxyCore>()>;

// A core with an engine child of its own.
std::unique_ptr<ProxyCore> makeEngineCore();

} // namespace morvane_vless_linux
