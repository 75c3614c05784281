/*
 * Requests activation of the packet-tunnel system extension over a method channel and maps every
 * reply kind to a status text for the caller.
 */
#include "features/vpn/data/system_extension.h"

#include "kelvra/system/log.h"

#include <stdexcept>

namespace kelvra::vpn {

namespace {

constexpr const char *completed = "completed";

} // namespace

SystemExtension::SystemExtension(channels::Messenger *messenger)
    : messenger_(messenger)
{
}

QCoro::Task<std::string> SystemExtension::activate()
{
    // With no messenger the call is skipped entirely and activation is reported as completed.
    if (messenger_ == nullptr) {
        co_return completed;
    }
    channels::Map arguments;
    arguments.emplace("identifier", channels::Value(std::string(extensionIdentifier)));
    const channels::Reply reply
        = co_await messenger_->call(std::string(channelName), "activate", channels::Value(std::move(arguments)));
    switch (reply.kind()) {
    case channels::Reply::Kind::success:
        break;
    case channels::Reply::Kind::error:
        log::printLine("Could not request the system extension: " + reply.error().message);
        // The error message is only logged, so the caller receives "failed:" followed by the error
        // code alone.
        co_return "failed:" + reply.error().code;
    case channels::Reply::Kind::notImplemented:
    case channels::Reply::Kind::noHandler:
        // A host that does not handle the method is treated the same as a successful activation.
        co_return completed;
    }
    const channels::Value &answer = reply.value();
    if (answer.isNull()) {
        co_return completed;
    }
    if (const std::string *text = answer.asText()) {
        co_return *text;
    }
    // Only a null answer or text is accepted; any other value type raises.
    throw std::runtime_error("activate answered with a value that is not text: " + channels::describe(answer));
}

} // namespace kelvra::vpn
