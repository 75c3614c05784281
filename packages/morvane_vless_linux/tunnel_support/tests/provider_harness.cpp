/*
 * Lets a test drive a packet tunnel provider over a Unix socket pair the way a service would,
 * while the core and forwarder operation tables it hands out record each call in a shared EventLog
 * and behave as their public fields script. FakeService owns one end of the pair. A thread runs
 * serveProvider on the other end, and a reader thread answers setNetworkSettings requests and
 * records startDone, stopDone and cancel frames under one mutex, waking waiters through a
 * condition variable. Tests call start or stop, which send numbered call frames, then block in
 * waitStartDone or waitStopDone.
 */
#include "provider_harness.h"

#include <sys/socket.h>

namespace morvane_vless_linux::testing {

using kelvra::netext::Error;
using Json = nlohmann::json;

void EventLog::add(const std::string &event)
{
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // The notify comes after the lock is released, and it wakes every waiter, each of which
    // rechecks its own event.
    changed_.notify_all();
}

std::vector<std::string> EventLog::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

// True as soon as the event is anywhere in the log, including one added before the call; false if
// it has not appeared within timeout.
bool EventLog::waitFor(const std::string &event, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

CoreOperations FakeCore::operations(EventLog &log)
{
    CoreOperations operations;
    operations.setMemoryLimit = [] {};
    operations.version = [] { return std::string("V2Ray 4.34.0 (test)"); };
    // Logs core.start and feeds one line to the logger before the script is judged. Only Start::ok
    // returns true; Start::error also fills *error with errorText, and Start::unknownError returns
    // false with *error left untouched.
    operations.start = [this, &log](std::string_view, std::shared_ptr<kelvra::xraycore::XRayLogger> logger,
                           std::optional<kelvra::xraycore::XRayError> *error) {
        log.add("core.start");
        logger->logInput("engine says hello");
        if (start == Start::error) {
            *error = kelvra::xraycore::XRayError {errorText};
        }
        return start == Start::ok;
    };
    operations.stop = [&log] { log.add("core.stop"); };
    operations.measureDelay
        = [this](std::string_view url, std::int64_t *value, std::optional<kelvra::xraycore::XRayError> *error) {
              // Every URL asked is recorded, an empty one too; the reply is then either delayError
              // as the error or delay as the value, never both.
              delayUrls.emplace_back(url);
              if (delayError) {
                  *error = kelvra::xraycore::XRayError {*delayError};
              } else {
                  *value = delay;
              }
          };
    operations.setExitHandler = [this](std::function<void(const kelvra::xraycore::XRayError &)> handler) {
        // Guarded because engineEnds reads the handler from another thread.
        std::lock_guard lock(exitMutex_);
        exitHandler_ = std::move(handler);
    };
    return operations;
}

void FakeCore::engineEnds(const std::string &why)
{
    std::function<void(const kelvra::xraycore::XRayError &)> handler;
    {
        std::lock_guard lock(exitMutex_);
        // The handler is copied under the lock and called outside it, so the handler may reach
        // back into this object without deadlock; with none set, nothing happens.
        handler = exitHandler_;
    }
    if (handler) {
        handler(kelvra::xraycore::XRayError {why});
    }
}

ForwarderOperations FakeForwarder::operations(EventLog &log)
{
    ForwarderOperations operations;
    // Shared by all three run entry points. It returns 0 and consumes the quit once one is
    // pending, or, with exitCode set, returns that code once exitAfter has passed since the run
    // began. With exitAfter 0 the code comes back on the first pass unless a quit is already
    // pending.
    auto run = [this, &log](std::string_view config) {
        log.add("fwd.run");
        std::unique_lock lock(mutex);
        lastConfig = std::string(config);
        const auto deadline = std::chrono::steady_clock::now() + exitAfter;
        for (;;) {
            if (quitPending) {
                quitPending = false;
                return std::int32_t {0};
            }
            if (exitCode && std::chrono::steady_clock::now() >= deadline) {
                return *exitCode;
            }
            if (exitCode) {
                // The loop rechecks both exits after every wakeup, so spurious wakeups only cost
                // another pass.
                changed.wait_until(lock, deadline);
            } else {
                changed.wait(lock);
            }
        }
    };
    operations.runWithDescriptor = [run](const std::uint8_t *text, std::uint32_t length, std::int32_t) {
        // The descriptor arguments are ignored; only the configuration bytes, read as text, reach
        // the run.
        return run(std::string_view(reinterpret_cast<const char *>(text), length));
    };
    operations.runWithDescriptors
        = [run](const std::uint8_t *text, std::uint32_t length, const std::int32_t *, std::uint32_t) {
              return run(std::string_view(reinterpret_cast<const char *>(text), length));
          };
    operations.runFindingDescriptor = run;
    operations.quit = [this, &log] {
        log.add("fwd.quit");
        {
            std::lock_guard lock(mutex);
            // With ignoresQuit set the quit is logged but quitPending is left as it was; a quit
            // sent before any run stays pending and ends the next run at once.
            quitPending = quitPending || !ignoresQuit;
        }
        changed.notify_all();
    };
    operations.closeFlows = [&log](std::chrono::milliseconds) {
        log.add("fwd.close");
        return true;
    };
    operations.statistics = [this] { return stats; };
    return operations;
}

FakeService::FakeService(kelvra::netext::PacketTunnelProvider &provider, EventLog &log)
    : log_(log)
{
    int pair[2];
    // pair[0] becomes the test's channel and pair[1] goes to serveProvider.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error("socketpair");
    }
    channel_ = std::make_unique<kelvra::netext::FrameChannel>(kelvra::netext::UniqueFd(pair[0]));
    // The provider is captured by reference, so it must outlive this service.
    providerThread_ = std::thread([&provider, fd = pair[1]] { kelvra::netext::serveProvider(provider, fd); });
    readerThread_ = std::thread([this] { readLoop(); });
}

FakeService::~FakeService()
{
    // Shutdown comes first so readLoop's waitReadable returns false and the reader can be joined.
    channel_->shutdown();
    readerThread_.join();
    providerThread_.join();
}

void FakeService::start(const kelvra::netext::PropertyMap &configuration)
{
    kelvra::netext::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.kelvravpn.app.XrayTunnel";
    protocol.serverAddress = "Kelvra";
    protocol.providerConfiguration = configuration;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Start and stop share one id counter starting at 1. startDone_ is cleared under the same
        // lock, so waitStartDone waits for this start's answer, not an earlier one.
        id = nextCall_++;
        startDone_.reset();
    }
    (void)channel_->send(Json {{"call", "start"}, {"id", id}, {"protocol", kelvra::netext::toJson(protocol)}});
}

std::optional<std::optional<Error>> FakeService::waitStartDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return startDone_.has_value(); });
    // Empty if no startDone frame came in time; otherwise the inner optional is empty for success
    // or holds the provider's error.
    return startDone_;
}

void FakeService::stop(int reason)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextCall_++;
    }
    (void)channel_->send(Json {{"call", "stop"}, {"id", id}, {"reason", reason}});
}

bool FakeService::waitStopDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // stopDone_ is never cleared, so after the first stopDone every later wait returns true at
    // once.
    return changed_.wait_for(lock, timeout, [this] { return stopDone_; });
}

std::vector<Error> FakeService::cancels() const
{
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::vector<Json> FakeService::appliedSettings() const
{
    std::lock_guard lock(mutex_);
    return applied_;
}

void FakeService::readLoop()
{
    for (;;) {
        if (!channel_->waitReadable(-1)) {
            return;
        }
        std::vector<kelvra::netext::Frame> frames;
        // Frames already received are handled even when the read reports a non-ok result; only
        // then does the loop end.
        const auto result = channel_->receive(frames);
        for (auto &frame : frames) {
            const Json &json = frame.json;
            const std::string request = json.value("request", std::string());
            if (request == "setNetworkSettings") {
                const bool clear = json["settings"].is_null();
                log_.add(clear ? "settings.clear" : "settings.apply");
                // The settings are recorded for every answer. Answer::never sends no reply at all.
                const Answer answer = clear ? clearAnswer.load() : applyAnswer.load();
                {
                    std::lock_guard lock(mutex_);
                    applied_.push_back(json["settings"]);
                }
                if (answer == Answer::ok) {
                    (void)channel_->send(Json {{"reply", json["id"]}, {"error", nullptr}});
                } else if (answer == Answer::refuse) {
                    (void)channel_->send(Json {{"reply", json["id"]},
                        {"error", kelvra::netext::toJson(Error {"netext.test", 9, "settings refused"})}});
                }
            } else if (request == "startDone") {
                std::lock_guard lock(mutex_);
                startDone_
                    = json["error"].is_null() ? std::optional<Error>() : kelvra::netext::errorFromJson(json["error"]);
            } else if (request == "stopDone") {
                std::lock_guard lock(mutex_);
                stopDone_ = true;
            } else if (request == "cancel") {
                {
                    std::lock_guard lock(mutex_);
                    // A cancel whose error does not decode is recorded as a default Error.
                    cancels_.push_back(kelvra::netext::errorFromJson(json["error"]).value_or(Error {}));
                }
                log_.add("cancel");
            }
            // Waiters are woken after every frame, even one with an unknown request.
            changed_.notify_all();
        }
        if (result != kelvra::netext::FrameChannel::ReadResult::ok) {
            return;
        }
    }
}

std::string sampleXrayConfig()
{
    return R"({"inbounds":[{"protocol":"socks","port":10808}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.7","port":443,"users":[{"id":"0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01","encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"tls"}}]})";
}

kelvra::netext::PropertyMap providerConfiguration(const std::string &xrayConfig)
{
    // The text is packed as raw bytes, so non-JSON text reaches the provider unchanged.
    return kelvra::netext::PropertyMap {
        {"xrayConfig", kelvra::netext::Bytes(xrayConfig.begin(), xrayConfig.end())},
        {"bypassSubnets", kelvra::netext::PropertyList {"192.0.2.0/24"}},
    };
}

} // namespace morvane_vless_linux::testing
