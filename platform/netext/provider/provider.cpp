/*
 * Connects a PacketTunnelProvider to the tunnel service over one framed socket.
 * ProviderChannel::serve starts a reader thread that decodes frames and posts provider calls onto
 * a queue, and the serving thread runs them one at a time, so start, stop, message, sleep and wake
 * calls never overlap; each completion is wrapped by once, so it sends at most one done frame.
 * Settings requests go the other way: each is numbered and parked in pending_ until a reply with
 * that number arrives, or is failed when the service hangs up. The provider reaches the channel
 * through its channel_ field, which is set only while serve runs. PacketFlow holds the TUN queue
 * descriptors that settings replies hand over.
 */
#include "kelvra/netext/packet_tunnel_provider.h"
#include "kelvra/netext/protocol.h"
#include "kelvra/netext/wire.h"
#include "kelvra/system/log.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace kelvra::netext {

using Json = nlohmann::json;

namespace {

// A function-local static, so it is built once on first use even when threads log concurrently.
const log::Logger &logger()
{
    static const log::Logger instance("netext.provider", "PacketTunnelProvider");
    return instance;
}

// Calls the wrapped function at most once, whichever copy is called.
template <typename... Args> std::function<void(Args...)> once(std::type_identity_t<std::function<void(Args...)>> f)
{
    // The flag is shared by every copy of the returned function, so copying a completion into
    // several places still allows only one call.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, f = std::move(f)](Args... args) {
        if (!called->exchange(true)) {
            f(std::forward<Args>(args)...);
        }
    };
}

} // namespace

class ProviderChannel {
public:
    ProviderChannel(PacketTunnelProvider &provider, UniqueFd socket)
        : provider_(provider)
        , channel_(std::move(socket))
    {
    }

    // Blocks until the service hangs up and every task posted before that has run; returns 0 in
    // every case.
    int serve()
    {
        {
            std::lock_guard lock(provider_.mutex_);
            // Published before the reader starts, so that setTunnelNetworkSettings and
            // cancelTunnelWithError can reach the channel from any task the reader posts.
            provider_.channel_ = this;
        }
        std::thread reader([this] { readLoop(); });
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(queueMutex_);
                // readLoop sets hungUp_ while holding queueMutex_, so this predicate reads it
                // consistently.
                queueReady_.wait(lock, [this] { return !queue_.empty() || hungUp_; });
                // The queue is empty here only after a hang-up; tasks queued before it still run
                // first.
                if (queue_.empty()) {
                    break;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without queueMutex_ held, so the reader can keep queueing while the task works.
            task();
        }
        // By this point readLoop has set hungUp_ as its last locked step, so join does not wait on
        // further frames.
        reader.join();
        {
            std::lock_guard lock(provider_.mutex_);
            // Cleared once no task can run any more. A later setTunnelNetworkSettings then fails
            // at once, and cancelTunnelWithError does nothing.
            provider_.channel_ = nullptr;
        }
        return 0;
    }

    void send(const Json &frame)
    {
        // A failed send is only logged; a lost done frame is not sent again.
        if (!channel_.send(frame)) {
            logger().error("cannot reach the tunnel service");
        }
    }

    void requestSettings(
        const std::optional<TunnelNetworkSettings> &settings, PacketTunnelProvider::SettingsCompletion completion)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(pendingMutex_);
            // readLoop holds pendingMutex_ while it sets hungUp_ and empties pending_. A
            // completion is therefore either failed here or failed by readLoop, and never left
            // waiting.
            if (hungUp_) {
                completion(Error {"netext.provider", 1, "the tunnel service is gone"});
                return;
            }
            id = nextId_++;
            // Ids start at 1 and only grow, so each outstanding request has its own key.
            pending_[id] = std::move(completion);
        }
        // Sent outside the lock. The entry is stored before the request leaves, so even a very
        // fast reply finds it.
        send(encodeRequest(SettingsRequest {id, settings}));
    }

private:
    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(task));
        }
        queueReady_.notify_one();
    }

    void readLoop()
    {
        for (;;) {
            // Blocks with no timeout; end of stream and errors show up in receive's result.
            channel_.waitReadable(-1);
            std::vector<Frame> frames;
            const auto result = channel_.receive(frames);
            // Frames decoded before a failure are still handled, so the last frames sent before
            // the hang-up are not lost.
            for (Frame &frame : frames) {
                handle(frame);
            }
            if (result != FrameChannel::ReadResult::ok) {
                break;
            }
        }
        // Taken out under the locks and called after releasing them. A completion that calls
        // requestSettings again then does not deadlock, and fails at once because hungUp_ is set.
        std::map<std::uint64_t, PacketTunnelProvider::SettingsCompletion> pending;
        {
            // Both locks are needed because serve reads hungUp_ under queueMutex_ and
            // requestSettings reads it under pendingMutex_; scoped_lock takes the two without
            // lock-order deadlock.
            std::scoped_lock lock(pendingMutex_, queueMutex_);
            hungUp_ = true;
            pending.swap(pending_);
        }
        for (auto &[id, completion] : pending) {
            completion(Error {"netext.provider", 1, "the tunnel service is gone"});
        }
        // Wakes serve so it can run the remaining tasks and return.
        queueReady_.notify_all();
    }

    void handle(Frame &frame)
    {
        const Json &json = frame.json;
        // A frame carrying reply answers one of this side's settings requests instead of calling
        // the provider.
        if (json.contains("reply")) {
            handleSettingsReply(frame);
            return;
        }
        auto found = json.find("call");
        // A missing or non-string call gives an empty name, which matches no branch, so the frame
        // is ignored.
        const std::string call = found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
        const std::uint64_t id = callIdOf(json);
        if (call == calls::start) {
            // A start that does not decode still starts the tunnel, with no protocol and no
            // options.
            auto decoded = decodeRequest<StartCall>(json).value_or(StartCall {id, std::nullopt, std::nullopt});
            post([this, id, protocol = std::move(decoded.protocol), options = std::move(decoded.options)] {
                {
                    std::lock_guard lock(provider_.mutex_);
                    // Stored before startTunnel, so protocolConfiguration already returns it while
                    // startTunnel runs.
                    provider_.protocol_ = protocol;
                }
                provider_.startTunnel(options, once<std::optional<Error>>([this, id](std::optional<Error> error) {
                    send(encodeRequest(requests::startDone, CallDone {id, error}));
                }));
            });
        } else if (call == calls::stop) {
            const StopReason stopReason = decodeRequest<StopCall>(json)->reason;
            post([this, id, stopReason] {
                provider_.stopTunnel(stopReason, once<>(std::function<void()>([this, id] {
                    send(encodeRequest(requests::stopDone, CallDone {id, std::nullopt}));
                })));
            });
        } else if (call == calls::message) {
            auto message = decodeRequest<MessageCall>(json);
            // An undecodable message is answered at once with an empty reply and never reaches the
            // provider.
            if (!message) {
                send(encodeRequest(MessageReply {id, std::nullopt}));
                return;
            }
            post([this, id, data = std::move(message->data)] {
                provider_.handleAppMessage(data, once<std::optional<Bytes>>([this, id](std::optional<Bytes> reply) {
                    send(encodeRequest(MessageReply {id, std::move(reply)}));
                }));
            });
        } else if (call == calls::sleep) {
            post([this, id] {
                provider_.sleep(once<>(std::function<void()>([this, id] {
                    send(encodeRequest(requests::sleepDone, CallDone {id, std::nullopt}));
                })));
            });
        } else if (call == calls::wake) {
            // wake has no completion and sends no answer.
            post([this] { provider_.wake(); });
        }
    }

    void handleSettingsReply(Frame &frame)
    {
        const Json &json = frame.json;
        // A reply whose number is not an unsigned integer is dropped without completing anything.
        if (!json["reply"].is_number_unsigned()) {
            return;
        }
        PacketTunnelProvider::SettingsCompletion completion;
        {
            std::lock_guard lock(pendingMutex_);
            auto it = pending_.find(json["reply"].get<std::uint64_t>());
            // An unknown or already answered id is ignored, so a duplicate reply cannot call a
            // completion twice.
            if (it == pending_.end()) {
                return;
            }
            completion = std::move(it->second);
            pending_.erase(it);
        }
        std::optional<Error> error;
        if (json.contains("error") && !json["error"].is_null()) {
            // An error that does not parse becomes a generic provider error, so the caller still
            // sees a failure.
            error = errorFromJson(json["error"])
                        .value_or(Error {"netext.provider", 1, "malformed answer of the tunnel service"});
        }
        // Descriptors travel with the reply: fd is the first TUN queue and moreFds holds the
        // further ones. release gives them to packetFlow_, which closes those it held before.
        if (frame.fd.valid()) {
            std::vector<int> furtherQueues;
            for (UniqueFd &queue : frame.moreFds) {
                furtherQueues.push_back(queue.release());
            }
            provider_.packetFlow_.replaceDescriptors(frame.fd.release(), std::move(furtherQueues));
        }
        // Called after the new queues are installed, so the provider can already see them when it
        // learns the result.
        completion(error);
    }

    PacketTunnelProvider &provider_;
    FrameChannel channel_;
    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<std::function<void()>> queue_;
    std::mutex pendingMutex_;
    std::map<std::uint64_t, PacketTunnelProvider::SettingsCompletion> pending_;
    std::uint64_t nextId_ = 1;
    bool hungUp_ = false;
};

// Answers only the key path socket.fileDescriptor, with the first queue's descriptor; any other
// key, or no descriptor held, gives nullopt.
std::optional<int> PacketFlow::valueForKeyPath(std::string_view keyPath) const
{
    std::lock_guard lock(mutex_);
    if (keyPath != "socket.fileDescriptor" || fd_ < 0) {
        return std::nullopt;
    }
    return fd_;
}

// The first queue comes first, then the further queues in the order the service sent them; the
// result is empty when no first descriptor is held.
std::vector<int> PacketFlow::queueDescriptors() const
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        return {};
    }
    std::vector<int> queues {fd_};
    queues.insert(queues.end(), furtherQueues_.begin(), furtherQueues_.end());
    return queues;
}

void PacketFlow::replaceDescriptors(int fd, std::vector<int> furtherQueues)
{
    std::lock_guard lock(mutex_);
    // Closes every descriptor held before, so each replacement releases the previous set.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    for (const int queue : furtherQueues_) {
        ::close(queue);
    }
    fd_ = fd;
    furtherQueues_ = std::move(furtherQueues);
}

PacketTunnelProvider::PacketTunnelProvider() = default;

PacketTunnelProvider::~PacketTunnelProvider()
{
    // Closes every queue descriptor the flow still owns.
    packetFlow_.replaceDescriptors(-1, {});
}

// The default ignores the message and answers with no reply; a null completion is skipped.
void PacketTunnelProvider::handleAppMessage(const Bytes &, MessageCompletion completion)
{
    if (completion) {
        completion(std::nullopt);
    }
}

void PacketTunnelProvider::sleep(SleepCompletion completion)
{
    // The default completes at once.
    completion();
}

void PacketTunnelProvider::wake() { }

void PacketTunnelProvider::setTunnelNetworkSettings(
    const std::optional<TunnelNetworkSettings> &settings, SettingsCompletion completion)
{
    // Wrapped so the completion runs at most once, whether it is failed here, in requestSettings,
    // by readLoop on hang-up, or called on the reply.
    auto guarded = once<std::optional<Error>>(std::move(completion));
    ProviderChannel *channel = nullptr;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (channel == nullptr) {
        guarded(Error {"netext.provider", 1, "the provider is not connected to the tunnel service"});
        return;
    }
    channel->requestSettings(settings, guarded);
}

void PacketTunnelProvider::cancelTunnelWithError(const std::optional<Error> &error)
{
    // The lock is held across send, so serve cannot clear channel_ while it is in use.
    std::lock_guard lock(mutex_);
    if (channel_ != nullptr) {
        channel_->send(encodeRequest(CancelRequest {error}));
    }
}

std::optional<TunnelProviderProtocol> PacketTunnelProvider::protocolConfiguration() const
{
    std::lock_guard lock(mutex_);
    return protocol_;
}

// Blocks until the service hangs up; the channel takes ownership of socket.
int serveProvider(PacketTunnelProvider &provider, int socket)
{
    ProviderChannel channel(provider, UniqueFd(socket));
    return channel.serve();
}

int startSystemExtensionMode(PacketTunnelProvider &provider)
{
    // Another process of the extension's user may not attach to it or read its memory: it holds
    // the tunnel's credentials and sees every flow.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The descriptor number comes from the launching process's environment and must be a decimal
    // number with nothing after it.
    const char *variable = std::getenv("KELVRA_NETEXT_FD");
    int fd = -1;
    if (variable != nullptr) {
        const std::string_view text(variable);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
        if (ec != std::errc() || end != text.data() + text.size()) {
            fd = -1;
        }
    }
    // Rejects a missing, closed or non-socket descriptor before it is used as the channel.
    struct stat st { };
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        logger().error("no channel to the tunnel service: this program is started by netextd");
        return 1;
    }
    ::unsetenv("KELVRA_NETEXT_FD");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return serveProvider(provider, fd);
}

} // namespace kelvra::netext
