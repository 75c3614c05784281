/*
 * Implements UnavailableRunners' failing operations: each start returns the class's fixed message
 * for that mode, and each delay probe logs a line and ends with -1.
 */
#include "in_process_runners.h"

#include "plugin_debug_log.h"

namespace morvane_vless_linux {

std::optional<std::string> UnavailableRunners::startProxyOnly(const std::string &)
{
    return std::string(proxyOnlyUnavailable);
}

// No co_await comes before the co_return, so the task finishes at once with -1.
QCoro::Task<std::int64_t> UnavailableRunners::measureConnectedDelay(std::string)
{
    pluginLog().info("Connected delay: proxy-only mode is not available in this build");
    co_return -1;
}

std::optional<std::string> UnavailableRunners::startSharing(const std::string &)
{
    return std::string(sharingUnavailable);
}

QCoro::Task<std::int64_t> UnavailableRunners::measureServerDelay(std::string, std::string)
{
    pluginLog().info("Server delay: delay probes are not available in this build");
    co_return -1;
}

} // namespace morvane_vless_linux
