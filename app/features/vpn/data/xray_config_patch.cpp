/*
 * Rewrites an Xray configuration so that a rule routing the "api" inbound to the "api" outbound
 * comes first in routing.rules, removing any other such rule. The configuration is returned
 * unchanged when it lacks an object routing with an array of rules, when an inbound is already
 * tagged "api", or when the first rule is already the api rule.
 */
#include "features/vpn/data/xray_config_patch.h"

namespace kelvra::vpn {

namespace {

bool isApiRule(const Json &rule)
{
    if (!rule.is_object()) {
        return false;
    }
    auto outbound = rule.find("outboundTag");
    auto inbound = rule.find("inboundTag");
    // Only an inboundTag of exactly ["api"] matches; a list with other tags as well does not.
    return outbound != rule.end() && *outbound == "api" && inbound != rule.end() && inbound->is_array()
        && inbound->size() == 1 && (*inbound)[0] == "api";
}

bool definesApiInbound(const Json &config)
{
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) {
        return false;
    }
    for (const auto &inbound : *inbounds) {
        if (inbound.is_object()) {
            auto tag = inbound.find("tag");
            if (tag != inbound.end() && *tag == "api") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

Json hoistApiRoutingRule(const Json &config)
{
    if (!config.is_object()) {
        return config;
    }
    auto routing = config.find("routing");
    if (routing == config.end() || !routing->is_object()) {
        return config;
    }
    auto rules = routing->find("rules");
    if (rules == routing->end() || !rules->is_array()) {
        return config;
    }
    // A configuration that declares its own api inbound is left entirely as it came.
    if (definesApiInbound(config)) {
        return config;
    }
    if (!rules->empty() && isApiRule(rules->front())) {
        return config;
    }
    Json statsRule = Json::object();
    statsRule["type"] = "field";
    statsRule["inboundTag"] = Json::array({"api"});
    statsRule["outboundTag"] = "api";
    Json newRules = Json::array({statsRule});
    // Example: rules [A, api, B] become [api, A, B], so the hoisted rule is not duplicated.
    for (const auto &rule : *rules) {
        if (!isApiRule(rule)) {
            newRules.push_back(rule);
        }
    }
    // The input is copied so the caller's configuration is never modified.
    Json patched = config;
    patched["routing"]["rules"] = std::move(newRules);
    return patched;
}

} // namespace kelvra::vpn
