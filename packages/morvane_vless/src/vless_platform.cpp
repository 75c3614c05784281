#include "morvane_vless/vless_platform.h"

#include "kelvra/system/log.h"
#include "morvane_vless/contract.h"

#include <stdexcept>

namespace morvane_vless {

namespace {

// Stands in until the start-up installs the channel implementation.
class AbsentPlatform final : public VlessPlatform {
public:
    QCoro::Task<> initializeVless(std::string, StatusCallback) override { throw missing(); }
    QCoro::Task<bool> requestPermission() override { throw missing(); }
    QCoro::Task<> startVless(std::string, bool, std::string) override { throw missing(); }
    QCoro::Task<> stopVless() override { throw missing(); }

private:
    static MissingPluginError missing()
    {
        return MissingPluginError("No implementation found on channel " + std::string(contract::methodChannelName));
    }
};

std::shared_ptr<VlessPlatform> &installed()
{
    static std::shared_ptr<VlessPlatform> platform = std::make_shared<AbsentPlatform>();
    return platform;
}

} // namespace

VlessPlatform &VlessPlatform::instance()
{
    return *installed();
}

void VlessPlatform::setInstance(std::shared_ptr<VlessPlatform> platform)
{
    if (!platform) {
        throw std::invalid_argument("VlessPlatform instance must not be null");
    }
    installed() = std::move(platform);
}

VlessMethodChannelAdapter::VlessMethodChannelAdapter(MethodChannel &methods, EventChannel &status)
    : methods_(methods)
    , status_(status)
{
}

void VlessMethodChannelAdapter::subscribe(StatusCallback onStatus)
{
    subscription_.reset();
    subscription_ = status_.listen(
        [onStatus = std::move(onStatus)](const Value &payload) {
            auto status = VlessStatus::tryParse(payload);
            if (!status) {
                kelvra::log::printLine("Ignoring malformed VLESS status payload: " + describe(payload));
                return;
            }
            if (onStatus) {
                onStatus(*status);
            }
        },
        [](const std::string &error) { kelvra::log::printLine("VLESS status stream error: " + error); });
}

QCoro::Task<> VlessMethodChannelAdapter::initializeVless(std::string groupIdentifier, StatusCallback onStatus)
{
    subscribe(std::move(onStatus));
    co_await methods_.invokeMethod(
        std::string(contract::method::initializeVless), contract::initializeArguments(groupIdentifier));
}

QCoro::Task<bool> VlessMethodChannelAdapter::requestPermission()
{
    const Value answer = co_await methods_.invokeMethod(std::string(contract::method::requestPermission), Value());
    if (answer.isNull()) {
        co_return false;
    }
    const auto *granted = answer.as<bool>();
    if (granted == nullptr) {
        throw std::runtime_error("requestPermission answered with a non-boolean value: " + describe(answer));
    }
    co_return *granted;
}

QCoro::Task<> VlessMethodChannelAdapter::startVless(std::string config, bool proxyOnly, std::string remark)
{
    co_await methods_.invokeMethod(
        std::string(contract::method::startVless), contract::startArguments(remark, config, proxyOnly));
}

QCoro::Task<> VlessMethodChannelAdapter::stopVless()
{
    co_await methods_.invokeMethod(std::string(contract::method::stopVless), Value());
}

} // namespace morvane_vless
