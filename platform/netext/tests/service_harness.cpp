/*
 * Runs a Service in-process for tests and gives them blocking helpers to reach it. ServiceHarness
 * lays out a private temporary directory for the control socket, the state directory and the
 * extension temporary root, fills ServiceOptions, lets the caller adjust them, starts the service
 * and only then runs its EventLoop on a thread of its own. From then on, advance, relaySleep,
 * waitingStarts and LoopHold reach the clock or the service by posting a lambda to that loop and
 * blocking on a promise. The free functions speak either over raw sockets (connectAs, ask, codeOf)
 * or through a NetextClient, which waitFor keeps polling until a callback has set the flag a
 * predicate reads.
 */
#include "service_harness.h"

#include "kelvra/testing/staged_program.h"

#include <future>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvra::netext::testing {

std::string testExtensionPath()
{
    if (!kelvra::testing::runningAsRoot()) {
        return NETEXT_TEST_EXTENSION;
    }
    // As root, the function-local static is built once per process, so the copy is made once and
    // every later call sees the same result; a failed copy throws on each call, not only the
    // first.
    static const kelvra::testing::StagedProgram staged(NETEXT_TEST_EXTENSION);
    if (!staged.staged()) {
        throw std::runtime_error("cannot copy the test extension: " + staged.error());
    }
    return staged.path();
}

// The paths are built from dir_, which the class declares before them, so the directory exists
// when they are initialised.
ServiceHarness::ServiceHarness(const std::function<void(ServiceOptions &)> &adjust)
    : dir_("netext-service")
    , socketPath_(dir_.path() / "control.sock")
    , stateDir_(dir_.path() / "state")
    , temporaryRoot_(dir_.path() / "tmp")
{
    // The service leaves the socket's directory as it finds it: other users must be able to
    // reach the socket inside.
    std::filesystem::permissions(dir_.path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    // The extension's temporary directories go here, not to the machine's /tmp.
    std::filesystem::create_directory(temporaryRoot_);
    // All permissions plus the sticky bit, as on /tmp: any user may create entries here, but only
    // an entry's owner or root may remove or rename it.
    std::filesystem::permissions(temporaryRoot_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    ServiceOptions options;
    options.extensionTemporaryRoot = temporaryRoot_;
    options.socketPath = socketPath_;
    options.stateDir = stateDir_;
    options.extensionUid = testExtensionUid;
    // The primary gid reuses the number of the extension's uid.
    options.extensionGid = testExtensionUid;
    options.authorisedGroup = testGroup;
    options.applicationGroups = {"group.com.example.test"};
    // The test users have no accounts here: uids below the first subordinate range stand for
    // users with an account, those above for uids a member maps in a user namespace.
    options.connections.hasAccount = hasTestAccount;
    // Both the connection layer and the configuration store get the same account rule.
    options.store.hasAccount = hasTestAccount;
    // adjust runs after every default is set, so it may override any of them; it runs before
    // start, so files it creates are already there when the service starts.
    if (adjust) {
        adjust(options);
    }
    // The factory captures its own copy of the shared_ptr, so each FakeApplier it makes writes to
    // the journal that journal() returns.
    auto journal = journal_;
    // The one ManualClock is passed for both clock parameters, so advance() moves whatever either
    // of them drives.
    service_ = std::make_unique<Service>(
        options, loop_, clock_, clock_, [journal] { return std::make_unique<FakeApplier>(journal); });
    std::string error;
    // A failed start throws before the loop thread exists, so nothing needs joining; the
    // destructor does not run for a constructor that threw.
    if (!service_->start(error)) {
        throw std::runtime_error(error);
    }
    // The service was started on the calling thread; from here on its loop runs on thread_, and
    // the harness methods below reach it only through loop_.post.
    thread_ = std::thread([this] { loop_.run(); });
}

ServiceHarness::~ServiceHarness()
{
    // The loop is stopped and its thread joined before the service goes, so no loop callback can
    // run while service_ is destroyed.
    loop_.stop();
    thread_.join();
    service_.reset();
}

void ServiceHarness::advance(std::chrono::milliseconds by)
{
    std::promise<void> done;
    // Capturing done by reference is sound here because this thread waits on its future until the
    // lambda has called set_value.
    loop_.post([&] {
        clock_.advance(by);
        done.set_value();
    });
    done.get_future().wait();
}

void ServiceHarness::relaySleep(bool sleeping)
{
    std::promise<void> done;
    loop_.post([&] {
        if (sleeping) {
            service_->systemWillSleep();
        } else {
            service_->systemDidWake();
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::size_t ServiceHarness::waitingStarts()
{
    std::promise<std::size_t> count;
    // get() both waits and carries the count read on the loop thread back to the caller.
    loop_.post([&] { count.set_value(service_->startsWaitingForAStop()); });
    return count.get_future().get();
}

ServiceHarness::LoopHold::LoopHold(EventLoop &loop)
{
    // The posted task first reports that the loop has entered it, then blocks until release_ is
    // set; the constructor returns only once the loop is inside that task. The promise is shared
    // and the release future is a shared_future, since a std::future cannot be copied along with
    // the lambda.
    auto held = std::make_shared<std::promise<void>>();
    auto holding = held->get_future();
    loop.post([held, released = release_.get_future().share()] {
        held->set_value();
        released.wait();
    });
    holding.wait();
}

ServiceHarness::LoopHold::~LoopHold()
{
    // Lets the blocked task return. A hold must be destroyed before its harness, whose destructor
    // joins the loop thread that the held task keeps busy.
    release_.set_value();
}

std::vector<UniqueFd> connectAs(const std::filesystem::path &path, const TestUser &user, std::size_t count)
{
    std::vector<UniqueFd> sockets;
    // Groups are set first and the uid last: once the uid is no longer root, the thread could no
    // longer change its groups or gid.
    std::thread worker([&] {
        // Raw system calls change this thread's credentials only.
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0
            || ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0
            || ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
            // If any credential change fails, no socket is made and the caller gets an empty
            // vector.
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // snprintf always NUL-terminates sun_path and cuts a path that does not fit.
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // A socket whose connect fails is not kept, so the result can hold fewer than count
            // descriptors.
            if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                sockets.push_back(std::move(fd));
            }
        }
    });
    worker.join();
    return sockets;
}

std::int64_t codeOf(const std::optional<nlohmann::json> &answer)
{
    if (!answer) {
        return -1;
    }
    // Example: {"error":{"code":5}} gives 5, any answer without "error" gives 0, and an error
    // object without a code gives -1, the same as no answer.
    return answer->contains("error") ? (*answer)["error"].value("code", std::int64_t {-1}) : 0;
}

std::optional<nlohmann::json> ask(int fd, const nlohmann::json &request, int timeoutMs)
{
    // The channel works on a duplicate, so when it is destroyed on return the caller's fd stays
    // open for further requests.
    FrameChannel channel {UniqueFd(::dup(fd))};
    if (!channel.send(request, -1, timeoutMs)) {
        return std::nullopt;
    }
    // The deadline starts after the send, so the wait for the reply gets its own timeoutMs on top
    // of the time the send took.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time shrinks on each round: with timeoutMs 1000 and 700 ms spent on frames
        // that were not the reply, waitReadable gets 300.
        if (left.count() <= 0 || !channel.waitReadable(static_cast<int>(left.count()))) {
            return std::nullopt;
        }
        std::vector<Frame> frames;
        const auto result = channel.receive(frames);
        // Frames without a "reply" key, such as events the service pushes, are skipped; the frames
        // are scanned before the read result is checked, so a reply that arrived just before the
        // connection closed is still returned.
        for (const Frame &frame : frames) {
            if (frame.json.contains("reply")) {
                return frame.json;
            }
        }
        if (result != FrameChannel::ReadResult::ok) {
            return std::nullopt;
        }
    }
}

bool waitFor(NetextClient &client, const std::function<bool()> &predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tried before each poll, so a state already reached returns true at once,
    // and one reached exactly at the deadline still counts.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (!client.pollOnce(20)) {
            std::this_thread::yield();
        }
    }
    return true;
}

bool eventually(const std::function<bool()> &predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // With the default 60000 ms, this makes about 6000 checks at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t extensionPid(NetextClient &client)
{
    nlohmann::json status;
    bool finished = false;
    client.serviceStatus([&](std::optional<Error>, nlohmann::json result) {
        status = std::move(result);
        finished = true;
    });
    waitFor(client, [&] { return finished; });
    // Sessions whose pid is not a number are skipped; the first numeric pid wins.
    for (const auto &session : status.value("sessions", nlohmann::json::array())) {
        if (session["pid"].is_number()) {
            return session["pid"].get<pid_t>();
        }
    }
    return -1;
}

std::optional<Error> saveSync(NetextClient &client, TunnelConfiguration &configuration)
{
    bool finished = false;
    std::optional<Error> result;
    client.saveConfiguration(configuration, [&](std::optional<Error> error, std::optional<TunnelConfiguration> saved) {
        result = error;
        // The saved configuration is written back to the caller, so a new one carries the
        // identifier the service gave it.
        if (saved)
            configuration = *saved;
        finished = true;
    });
    if (!waitFor(client, [&] { return finished; })) {
        // A timeout is reported as a made-up error in the "test" domain with code -1, so it cannot
        // be mistaken for success.
        return Error {"test", -1, "no answer"};
    }
    return result;
}

std::optional<Error> callSync(NetextClient &client, const std::function<void(NetextClient::Done)> &call)
{
    bool finished = false;
    std::optional<Error> result;
    call([&](std::optional<Error> error) {
        result = error;
        finished = true;
    });
    if (!waitFor(client, [&] { return finished; })) {
        return Error {"test", -1, "no answer"};
    }
    return result;
}

std::vector<TunnelConfiguration> listSync(NetextClient &client)
{
    bool finished = false;
    std::vector<TunnelConfiguration> result;
    client.loadAllConfigurations([&](std::optional<Error>, std::vector<TunnelConfiguration> list) {
        result = std::move(list);
        finished = true;
    });
    // Errors and timeouts are not reported here: they give an empty list.
    waitFor(client, [&] { return finished; });
    return result;
}

std::optional<Bytes> messageSync(NetextClient &client, const std::string &configuration, const std::string &text)
{
    bool finished = false;
    std::optional<Bytes> result;
    client.sendProviderMessage(
        configuration, Bytes(text.begin(), text.end()), [&](std::optional<Error>, std::optional<Bytes> reply) {
            result = std::move(reply);
            finished = true;
        });
    // Errors and timeouts both give nullopt, the same as a message the extension left unanswered.
    waitFor(client, [&] { return finished; });
    return result;
}

TunnelConfiguration testConfiguration(const std::string &behaviour, const std::string &provider)
{
    TunnelConfiguration configuration;
    configuration.localizedDescription = "Test " + behaviour;
    configuration.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = provider;
    protocol.serverAddress = "Xray";
    // The "behaviour" entry chooses what the test extension does in this session; xrayConfig is
    // stored as bytes, so each configuration holds one byte value and one text value.
    protocol.providerConfiguration["behaviour"] = behaviour;
    protocol.providerConfiguration["xrayConfig"] = Bytes {'{', '}'};
    configuration.protocol = protocol;
    return configuration;
}

} // namespace kelvra::netext::testing
