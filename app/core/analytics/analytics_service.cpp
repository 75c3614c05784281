/*
 * Turns UI events into named analytics events with JSON parameters, sent through one optional
 * cloud::Analytics instance. Each event method builds an ordered parameter object and returns
 * send()'s task. send() and screenView() return at once without an instance, and they catch any
 * exception the instance throws and print one "[analytics]" line. create() guards the building of
 * the instance itself.
 */
#include "core/analytics/analytics_service.h"

#include "kelvra/async/task.h"
#include "kelvra/system/log.h"

namespace kelvra::app {

namespace {

// An empty value is left out. For example, connectSuccess("", "tcp") sends only "transport".
void putText(nlohmann::ordered_json &parameters, const char *name, const std::string &value)
{
    if (!value.empty()) {
        parameters[name] = value;
    }
}

} // namespace

std::shared_ptr<AnalyticsService> AnalyticsService::create(
    const std::function<std::shared_ptr<cloud::Analytics>()> &instance)
{
    try {
        // An empty factory also yields a service without an instance, the same as a failed one.
        return std::make_shared<AnalyticsService>(instance ? instance() : nullptr);
    } catch (...) {
        log::printLine("[analytics] unavailable: " + async::describe(std::current_exception()));
        return std::make_shared<AnalyticsService>(nullptr);
    }
}

QCoro::Task<> AnalyticsService::send(std::string name, nlohmann::ordered_json parameters)
{
    // name and parameters are taken by value, so they stay alive in the coroutine frame after the
    // caller's arguments are gone.
    if (!instance_) {
        co_return;
    }
    try {
        instance_->logEvent(name, parameters);
    } catch (...) {
        log::printLine("[analytics] " + name + " failed: " + async::describe(std::current_exception()));
    }
}

QCoro::Task<> AnalyticsService::connectAttempt()
{
    // The event methods are not coroutines themselves. They return send()'s task, whose by-value
    // parameters already hold copies of the caller's strings.
    return send("vpn_connect_attempt", nlohmann::ordered_json::object());
}

QCoro::Task<> AnalyticsService::connectSuccess(const std::string &region, const std::string &transport)
{
    auto parameters = nlohmann::ordered_json::object();
    putText(parameters, "region", region);
    putText(parameters, "transport", transport);
    return send("vpn_connect_success", std::move(parameters));
}

QCoro::Task<> AnalyticsService::connectFailure(const std::string &reason)
{
    auto parameters = nlohmann::ordered_json::object();
    putText(parameters, "reason", reason);
    return send("vpn_connect_failure", std::move(parameters));
}

QCoro::Task<> AnalyticsService::disconnect(std::int64_t sessionSeconds)
{
    // session_seconds is always sent, whatever its value, including zero.
    return send("vpn_disconnect", {{"session_seconds", sessionSeconds}});
}

QCoro::Task<> AnalyticsService::tunnelUsable(std::optional<std::int64_t> millis, const std::string &region)
{
    auto parameters = nlohmann::ordered_json::object();
    // millis is sent only when known, and region is left out when empty.
    if (millis) {
        parameters["millis"] = *millis;
    }
    putText(parameters, "region", region);
    return send("vpn_tunnel_usable", std::move(parameters));
}

QCoro::Task<> AnalyticsService::tunnelPartial(const std::string &stage, const std::string &region)
{
    auto parameters = nlohmann::ordered_json::object();
    putText(parameters, "stage", stage);
    putText(parameters, "region", region);
    return send("vpn_tunnel_partial", std::move(parameters));
}

QCoro::Task<> AnalyticsService::tunnelDead(const std::string &stage, const std::string &region)
{
    auto parameters = nlohmann::ordered_json::object();
    putText(parameters, "stage", stage);
    putText(parameters, "region", region);
    return send("vpn_tunnel_dead", std::move(parameters));
}

QCoro::Task<> AnalyticsService::serverSelected(const std::string &region)
{
    auto parameters = nlohmann::ordered_json::object();
    putText(parameters, "region", region);
    return send("server_selected", std::move(parameters));
}

QCoro::Task<> AnalyticsService::adLoadResult(const std::string &placement, const std::string &format, bool filled,
    std::optional<std::int64_t> errorCode, std::int64_t millis)
{
    // ordered_json keeps insertion order: placement, format, filled, then error_code when present,
    // then millis.
    nlohmann::ordered_json parameters {{"placement", placement}, {"format", format}, {"filled", filled}};
    if (errorCode) {
        parameters["error_code"] = *errorCode;
    }
    parameters["millis"] = millis;
    return send("ad_load_result", std::move(parameters));
}

QCoro::Task<> AnalyticsService::screenView(const std::string &routeName)
{
    // An empty route name is treated as unnamed, and no screen view is logged.
    if (!instance_ || routeName.empty()) {
        co_return;
    }
    try {
        instance_->logScreenView(routeName);
    } catch (...) {
        log::printLine("[analytics] screen_view failed: " + async::describe(std::current_exception()));
    }
}

} // namespace kelvra::app
