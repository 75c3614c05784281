/*
 * EngineCore implements ProxyCore by handing every call to one CoreRunner it owns. The only extra
 * step is in start, which sets the engine's memory limit before starting.
 */
#include "proxy_core.h"

#include "kelvra/xraycore/core_runner.h"

namespace morvane_vless_linux {

namespace {

class EngineCore final : public ProxyCore {
public:
    bool start(std::string_view configuration, std::shared_ptr<kelvra::xraycore::XRayLogger> logger,
        std::optional<kelvra::xraycore::XRayError> *error) override
    {
        // Runs before every start, ahead of the runner's own start.
        kelvra::xraycore::XRaySetMemoryLimit();
        return runner_.start(configuration, std::move(logger), error);
    }
    void stop() override { runner_.stop(); }
    void measureDelay(
        std::string_view url, std::int64_t *delay, std::optional<kelvra::xraycore::XRayError> *error) override
    {
        runner_.measureDelay(url, delay, error);
    }
    std::string queryStats(std::string_view pattern) override { return runner_.queryStats(pattern); }
    void allowSocketDirectory(const std::filesystem::path &directory) override
    {
        runner_.setSocketDirectory(directory);
    }
    void useStatsServer(const std::string &server) override { runner_.setStatsServer(server); }
    void setExitHandler(std::function<void(const kelvra::xraycore::XRayError &)> handler) override
    {
        runner_.setExitHandler(std::move(handler));
    }

private:
    // A single runner lives as long as the core; stop, stats and delay queries all go to it.
    kelvra::xraycore::CoreRunner runner_;
};

} // namespace

std::unique_ptr<ProxyCore> makeEngineCore()
{
    return std::make_unique<EngineCore>();
}

} // namespace morvane_vless_linux
