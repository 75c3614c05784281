// The stored configurations: each belongs to the user who first saved it; others (except root)
// may not load, overwrite, remove or start it.

#include "service_internal.h"

namespace kelvra::netext {

using Json = nlohmann::json;

namespace {

// Maps store failure kinds to service errors: tooLarge and tooMany both become limitReached.
ServiceError serviceErrorOf(StoreError error)
{
    switch (error) {
    case StoreError::invalid:
        return ServiceError::invalidRequest;
    case StoreError::notFound:
        return ServiceError::notFound;
    case StoreError::tooLarge:
    case StoreError::tooMany:
        return ServiceError::limitReached;
    case StoreError::storage:
        return ServiceError::internalError;
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return ServiceError::internalError;
}

} // namespace

// Entries are added in the store's order and stop at the first one that does not fit, so a later,
// smaller entry is not tried after the cut.
void Service::handleList(Request &request)
{
    // The caller's own configurations (root: all), never more than fit one answer.
    Json list = Json::array();
    std::size_t size = 0;
    bool complete = true;
    for (const TunnelConfiguration &configuration : configurations_.all()) {
        if (!mayUse(request, configuration.identifier)) {
            continue;
        }
        Json entry = describe(configuration);
        // Each entry counts as its JSON text plus one byte. For example, with an answer limit of
        // 1000 and entries of 399 bytes of text (400 counted), two fit (800) and the third would
        // reach 1200, so the list stops at two.
        const std::size_t entrySize = entry.dump().size() + 1;
        if (size + entrySize > limits::listAnswer) {
            complete = false;
            break;
        }
        size += entrySize;
        list.push_back(std::move(entry));
    }
    if (!complete) {
        logger_.notice("the configuration list was cut at " + std::to_string(list.size()) + " entries");
    }
    // complete tells the host whether entries were left out.
    reply(request.connection, request.id, Json {{"configurations", list}, {"complete", complete}});
}

// A malformed request, an unknown identifier and another user's configuration all get the same
// answer.
void Service::handleLoad(Request &request)
{
    const auto named = decodeRequest<ConfigurationRequest>(request.body);
    const std::string *identifier = named ? &named->configuration : nullptr;
    const TunnelConfiguration *configuration = identifier ? configurations_.find(*identifier) : nullptr;
    if (configuration == nullptr || !mayUse(request, *identifier)) {
        replyNoSuchConfiguration(request);
        return;
    }
    reply(request.connection, request.id, Json {{"configuration", describe(*configuration)}});
}

void Service::handleSave(Request &request)
{
    auto saving = decodeRequest<SaveRequest>(request.body);
    // The configuration is moved out of the decoded request; decoded is empty exactly when
    // decoding failed.
    auto decoded = saving ? std::optional<TunnelConfiguration>(std::move(saving->configuration)) : std::nullopt;
    if (!decoded) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "malformed configuration");
        return;
    }
    // The protocol is optional: a configuration without one can be saved, but launch refuses to
    // start it.
    if (decoded->protocol && !isSafeIdentifier(decoded->protocol->providerBundleIdentifier)) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "invalid provider bundle identifier");
        return;
    }
    // Only an existing configuration of the peer's may be overwritten.
    if (!decoded->identifier.empty()
        && (configurations_.find(decoded->identifier) == nullptr || !mayUse(request, decoded->identifier))) {
        replyNoSuchConfiguration(request);
        return;
    }
    StoreFailure failure;
    // The peer's uid goes to the store with the configuration, and the store's result (saved) is
    // what gets logged and described.
    auto saved = configurations_.save(std::move(*decoded), request.peer->uid, failure);
    if (!saved) {
        replyError(request.connection, request.id, serviceErrorOf(failure.kind), failure.message);
        return;
    }
    logger_.info("saved configuration " + saved->identifier);
    reply(request.connection, request.id, Json {{"configuration", describe(*saved)}});
    // Hosts hear of the change after the saver has had its answer.
    announceConfigurationChange();
}

void Service::handleRemove(Request &request)
{
    const auto named = decodeRequest<ConfigurationRequest>(request.body);
    const std::string *identifier = named ? &named->configuration : nullptr;
    if (identifier == nullptr || configurations_.find(*identifier) == nullptr || !mayUse(request, *identifier)) {
        replyNoSuchConfiguration(request);
        return;
    }
    // A running session is only asked to stop; it stays in sessions_ after its configuration is
    // gone until it has ended, and handleStop still finds it through sessions_.
    if (Session *running = runningSession(*identifier)) {
        beginStop(*running, StopReason::userInitiated);
    }
    StoreFailure failure;
    // If removal fails, a stop started above goes on anyway.
    if (!configurations_.remove(*identifier, failure)) {
        replyError(request.connection, request.id, serviceErrorOf(failure.kind), failure.message);
        return;
    }
    logger_.info("removed configuration " + *identifier);
    // Lets a session slot that is already disconnected, and whose configuration is now gone, be
    // dropped on the next turn.
    forgetEndedSessionsSoon();
    reply(request.connection, request.id, Json::object());
    announceConfigurationChange();
}

} // namespace kelvra::netext
