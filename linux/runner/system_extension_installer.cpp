/*
 * Routes calls on the system-extension channel and turns the activator's asynchronous answers into
 * reply text. An "activate" with an identifier gets a fresh request number, becomes the single
 * pending reply and goes to the activator. Its callback first checks, through a weak pointer to
 * lifetime_, that the installer still exists. lastState_ is shared: every answer overwrites it and
 * "status" replies with it, while only the matching pending call gets answered.
 */
#include "system_extension_installer.h"

namespace kelvra::host {

namespace {

constexpr const char *invalidArgumentsCode = "INVALID_ARGUMENTS";
constexpr const char *invalidArgumentsMessage = "activate requires the extension's bundle identifier";

// The identifier counts only when the arguments are a map whose "identifier" entry is text.
std::optional<std::string> identifierFrom(const channels::Value &arguments)
{
    const channels::Value *entry = arguments.find("identifier");
    if (entry == nullptr || entry->asText() == nullptr) {
        return std::nullopt;
    }
    return *entry->asText();
}

} // namespace

// The first three kinds map to fixed words; failed, and any value no case names, reaches the last
// line, so code 4 with description "denied" gives "failed:4:denied".
std::string answerText(const ActivationAnswer &answer)
{
    switch (answer.kind) {
    case ActivationAnswer::Kind::needsApproval:
        return "needsApproval";
    case ActivationAnswer::Kind::completed:
        return "completed";
    case ActivationAnswer::Kind::needsReboot:
        return "needsReboot";
    case ActivationAnswer::Kind::failed:
        break;
    }
    return "failed:" + std::to_string(answer.code) + ":" + answer.description;
}

SystemExtensionInstaller::SystemExtensionInstaller(ExtensionActivator &activator, std::string hostPath)
    : activator_(activator)
    , hostPath_(std::move(hostPath))
{
}

void SystemExtensionInstaller::registerChannel(channels::Messenger &messenger)
{
    // The handler holds a raw this, so the installer has to outlive every call the messenger
    // delivers to it.
    messenger.setMethodHandler(systemExtensionChannel,
        [this](const channels::MethodCall &call, channels::Responder responder) { handle(call, responder); });
}

void SystemExtensionInstaller::handle(const channels::MethodCall &call, const channels::Responder &responder)
{
    if (call.method == "activate") {
        activate(identifierFrom(call.arguments), responder);
    } else if (call.method == "status") {
        responder.success(channels::Value(lastState_));
    } else {
        responder.notImplemented();
    }
}

void SystemExtensionInstaller::activate(
    const std::optional<std::string> &identifier, const channels::Responder &responder)
{
    // An empty identifier is refused just like a missing one.
    if (!identifier || identifier->empty()) {
        responder.error(invalidArgumentsCode, invalidArgumentsMessage);
        return;
    }
    // A second activate while one waits is not forwarded: it gets "inProgress", and the first
    // caller keeps the pending reply.
    if (pending_) {
        responder.success(channels::Value("inProgress"));
        return;
    }
    // Pre-increment, so the first request is 1; the number lets answer() tell this request's reply
    // from a late one.
    const std::uint64_t request = ++lastRequest_;
    pending_ = PendingReply {request, responder};
    lastState_ = "requested";
    log_.info("requesting activation of " + *identifier + " from " + hostPath_);
    activator_.requestActivation(
        *identifier, [this, request, alive = std::weak_ptr<int>(lifetime_)](const ActivationAnswer &activationAnswer) {
            if (alive.expired()) {
                return;
            }
            answer(request, answerText(activationAnswer));
        });
}

// Every answer updates the last state; only an answer of the request an "activate" submitted is
// that call's reply. An older request answering late (say, a refusal of a request made before)
// must not become the reply of a newer "activate".
void SystemExtensionInstaller::answer(std::uint64_t request, const std::string &text)
{
    log_.info("system extension request answered: " + text);
    lastState_ = text;
    if (pending_ && pending_->request == request) {
        auto responder = pending_->responder;
        pending_.reset();
        responder.success(channels::Value(text));
    }
}

} // namespace kelvra::host
