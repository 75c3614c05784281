// Extension activation and administration (the registry, status, cleanup) and the
// application-group containers.

#include "application_containers.h"
#include "service_internal.h"

#include <algorithm>

namespace kelvra::netext {

using Json = nlohmann::json;

// Decodes an ExtensionRequest and answers with the registry's activation answer for that
// identifier, whether or not it is registered. launch compares the same text with "completed"
// before it starts an extension, so this answer tells a host whether a start could get past that
// check.
void Service::handleActivate(Request &request)
{
    const auto decoded = decodeRequest<ExtensionRequest>(request.body);
    // The pointer is null when decoding failed; otherwise it points into decoded, which lives
    // until the handler returns.
    const std::string *identifier = decoded ? &decoded->extension : nullptr;
    if (identifier == nullptr) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "missing extension identifier");
        return;
    }
    reply(request.connection, request.id, Json {{"answer", registry_.activationAnswer(*identifier)}});
}

// Answers with the path of a listed application group's container under stateDir/containers, made
// ready by prepareContainer and with the extension's files renewed. Unlike launch, this call does
// not pass ExtensionFileLines::dropped, so it does not ask for earlier lines to be dropped.
void Service::handleContainer(Request &request)
{
    const auto decoded = decodeRequest<ContainerRequest>(request.body);
    const std::string *group = decoded ? &decoded->group : nullptr;
    // A missing group, an identifier isSafeIdentifier rejects and a group not in
    // options_.applicationGroups all get the same answer, a null path rather than an error, so
    // nothing here tells them apart.
    if (group == nullptr || !isSafeIdentifier(*group)
        || std::find(options_.applicationGroups.begin(), options_.applicationGroups.end(), *group)
            == options_.applicationGroups.end()) {
        reply(request.connection, request.id, Json {{"path", nullptr}});
        return;
    }
    std::string error;
    const auto container = prepareContainer(options_.stateDir / "containers", *group, options_.authorisedGroup, error);
    // The detailed reason goes only to the log; the peer gets a generic internalError naming the
    // group.
    if (!container) {
        logger_.error(error);
        replyError(
            request.connection, request.id, ServiceError::internalError, "cannot prepare the container of " + *group);
        return;
    }
    const std::string problems = renewExtensionFiles(*container, options_.extensionUid, options_.authorisedGroup);
    // Problems renewing the files are logged but do not fail the request: the container path is
    // still answered.
    if (!problems.empty()) {
        logger_.error(problems);
    }
    reply(request.connection, request.id, Json {{"path", container->string()}});
}

// Describes the sessions the peer may use in full and counts the configurations it may use. The
// count comes from the store, so a configuration with no session slot is counted too.
void Service::handleStatus(Request &request)
{
    // The caller's own configurations are counted and their sessions described (root: all).
    // Another user's tunnel shows only how it stands while it runs, nothing that names it, and
    // nothing tells how many configurations or stopped sessions others have.
    Json sessions = Json::array();
    for (const auto &[name, s] : sessions_) {
        if (!mayUse(request, name)) {
            // For a session the peer may not use, only a bare status is added, and only while it
            // is not disconnected; a stopped slot of another user adds nothing to the list.
            if (s->status != VpnStatus::disconnected) {
                sessions.push_back(Json {{"status", static_cast<int>(s->status)}});
            }
            continue;
        }
        // The interface name is empty when the session has no applier (never launched, or ended),
        // and an empty name becomes null below.
        const std::string interface = s->applier ? s->applier->interfaceName() : std::string();
        // pid is null once the process is gone; connectedDate is only set while setStatus has it
        // (from connected until disconnected or connecting).
        sessions.push_back(Json {{"configuration", name}, {"status", static_cast<int>(s->status)},
            {"pid", s->process ? Json(s->process->pid) : Json()},
            {"connectedDate", s->connectedDate ? Json(*s->connectedDate) : Json()},
            {"interface", interface.empty() ? Json() : Json(interface)}});
    }
    const auto &all = configurations_.all();
    const auto visible = std::count_if(all.begin(), all.end(),
        [&](const TunnelConfiguration &configuration) { return mayUse(request, configuration.identifier); });
    reply(request.connection, request.id, Json {{"sessions", sessions}, {"configurations", visible}});
}

// Lists every registry entry with no per-peer filtering here; who may ask is decided by the
// request table before dispatch.
void Service::handleListExtensions(Request &request)
{
    Json list = Json::array();
    for (const auto &[identifier, entry] : registry_.entries()) {
        list.push_back(
            Json {{"identifier", identifier}, {"executable", entry.executable}, {"approved", entry.approved}});
    }
    reply(request.connection, request.id, Json {{"extensions", list}});
}

// Needs both the extension identifier and the executable. The registry's error text is answered
// when it gives one; otherwise the error stays empty and "malformed request" is answered, as when
// decoding failed.
void Service::handleRegister(Request &request)
{
    const auto decoded = decodeRequest<RegisterRequest>(request.body);
    const std::string *identifier = decoded ? &decoded->extension : nullptr;
    const std::string *executable = decoded ? &decoded->executable : nullptr;
    std::string error;
    // The || chain short-circuits, so registerExtension only runs once both pointers are set.
    if (identifier == nullptr || executable == nullptr
        || !registry_.registerExtension(*identifier, *executable, error)) {
        replyError(
            request.connection, request.id, ServiceError::invalidRequest, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("registered extension " + *identifier + " at " + *executable);
    reply(request.connection, request.id, Json::object());
}

void Service::handleUnregister(Request &request)
{
    const auto decoded = decodeRequest<ExtensionRequest>(request.body);
    const std::string *identifier = decoded ? &decoded->extension : nullptr;
    std::string error;
    // Every failure, a malformed request included, is answered as notFound.
    if (identifier == nullptr || !registry_.unregisterExtension(*identifier, error)) {
        replyError(request.connection, request.id, ServiceError::notFound, error.empty() ? "malformed request" : error);
        return;
    }
    reply(request.connection, request.id, Json::object());
}

void Service::handleApprove(Request &request)
{
    const auto decoded = decodeRequest<ExtensionRequest>(request.body);
    const std::string *identifier = decoded ? &decoded->extension : nullptr;
    std::string error;
    // handleRevoke makes the same call with false. Neither handler touches sessions that are
    // already running.
    if (identifier == nullptr || !registry_.setApproved(*identifier, true, error)) {
        replyError(request.connection, request.id, ServiceError::notFound, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("approved extension " + *identifier);
    reply(request.connection, request.id, Json::object());
}

void Service::handleRevoke(Request &request)
{
    const auto decoded = decodeRequest<ExtensionRequest>(request.body);
    const std::string *identifier = decoded ? &decoded->extension : nullptr;
    std::string error;
    if (identifier == nullptr || !registry_.setApproved(*identifier, false, error)) {
        replyError(request.connection, request.id, ServiceError::notFound, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("revoked approval of extension " + *identifier);
    reply(request.connection, request.id, Json::object());
}

// Ends every session that is not disconnected at once through endSession. The extension is not
// sent a stop call: its channel is closed, its settings cleared and its process retired with the
// kill grace. Any starts waiting on those sessions are launched or answered by endSession.
void Service::handleCleanup(Request &request)
{
    for (auto &[name, s] : sessions_) {
        if (s->status != VpnStatus::disconnected) {
            endSession(*s, "cleaned up by an administrator");
        }
    }
    // A fresh applier from the factory reverts whatever earlier runs left applied. When the
    // factory yields none, nothing is reverted and the request still succeeds.
    if (auto applier = applierFactory_()) {
        applier->revertLeftovers();
    }
    reply(request.connection, request.id, Json::object());
}

} // namespace kelvra::netext
