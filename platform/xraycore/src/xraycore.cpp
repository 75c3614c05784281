#include "kelvra/xraycore/xraycore.h"

#include "config_inspection.h"
#include "config_secrets.h"
#include "core_timings.h"
#include "delay_probe.h"
#include "engine.h"
#include "engine_json.h"
#include "engine_process.h"
#include "handshake_limit.h"
#include "kelvra/xraycore/core_runner.h"
#include "kelvra/xraycore/v2ray_dialect.h"
#include "loopback_listeners.h"
#include "stats_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// A soft limit: the Go runtime collects more often near it and never fails an allocation for it.
constexpr const char *engineMemoryLimit = "256MiB";

// How long the look for something else on the first inbound's port may wait for an answer.
constexpr std::chrono::milliseconds takenPortCheckLimit {1000};

struct RunningCore {
    std::unique_ptr<EngineProcess> process;
    Engine engine;
    ConfigurationSummary summary;
};

// What every runner of the process shares.
struct SharedState {
    std::mutex mutex; // guards the members below
    bool memoryLimit = false;
    CoreTimings timings;
    std::map<std::string, Engine> engines; // identified engines by path
};

SharedState &shared()
{
    static SharedState *state = new SharedState(); // never destroyed: engines die with the process anyway
    return *state;
}

CoreTimings currentTimings()
{
    std::lock_guard lock(shared().mutex);
    return shared().timings;
}

std::optional<Engine> currentEngine(std::string *error)
{
    const std::string path = engineCandidatePath();
    {
        std::lock_guard lock(shared().mutex);
        if (auto found = shared().engines.find(path); found != shared().engines.end()) {
            return found->second;
        }
    }
    auto engine = identifyEngine(path, error);
    if (engine) {
        std::lock_guard lock(shared().mutex);
        shared().engines.emplace(path, *engine);
    }
    return engine;
}

// Whether something accepts TCP connections at the endpoint within the limit.
bool accepts(const LocalEndpoint &endpoint, std::chrono::milliseconds limit)
{
    sockaddr_storage address {};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(endpoint.port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(endpoint.port));
        length = sizeof *v6;
    } else {
        return false;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait {fd, POLLOUT, 0};
        if (::poll(&wait, 1, static_cast<int>(limit.count())) == 1) {
            int failure = 0;
            socklen_t size = sizeof failure;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
        }
    }
    ::close(fd);
    return connected;
}

std::string engineLabel(const Engine &engine)
{
    return engine.kind == Engine::Kind::v2ray ? "v2ray 4.34" : "xray";
}

void logLine(const std::shared_ptr<XRayLogger> &logger, std::string line)
{
    if (!logger) {
        return;
    }
    try {
        logger->logInput(std::move(line));
    } catch (...) {
        // A logger's failure must not end the core.
    }
}

// The engine's access log names every destination visited; by default it goes to the output this
// adapter logs. Whether it was changed.
bool turnAccessLogOff(Json &config)
{
    if (config.contains("log") && !config["log"].is_null() && !config["log"].is_object()) {
        return false; // the engine refuses such a configuration itself
    }
    if (!config.contains("log") || config["log"].is_null()) {
        config["log"] = Json::object();
    }
    Json &log = config["log"];
    if (log.contains("access") && log["access"] == "none") {
        return false;
    }
    log["access"] = "none";
    return true;
}

CoreRunner &singleCore()
{
    static CoreRunner *runner = new CoreRunner(); // never destroyed: its engine dies with the process
    return *runner;
}

} // namespace

CoreTimings coreTimings()
{
    return currentTimings();
}

void setCoreTimings(const CoreTimings &timings)
{
    std::lock_guard lock(shared().mutex);
    shared().timings = timings;
}

struct CoreRunner::State {
    std::mutex lifecycle; // one start or stop at a time
    std::mutex mutex; // guards `running`
    std::unique_ptr<RunningCore> running;
    std::optional<std::filesystem::path> socketDirectory; // guarded by `mutex`
    std::optional<std::string> statsServer; // guarded by `mutex`
    std::function<void(const XRayError &)> exitHandler; // guarded by `mutex`

    // Threads calling the handler now, guarded by `mutex`: a new handler is in place only once
    // every call of the one before is through.
    std::vector<std::thread::id> handlerCalls;
    std::condition_variable handlerCallEnded;

    // Passes the end of a running engine on to the handler.
    void engineEnded(const XRayError &error)
    {
        std::function<void(const XRayError &)> handler;
        {
            std::lock_guard lock(mutex);
            handler = exitHandler;
            if (!handler) {
                return;
            }
            handlerCalls.push_back(std::this_thread::get_id());
        }
        handler(error);
        {
            std::lock_guard lock(mutex);
            handlerCalls.erase(std::find(handlerCalls.begin(), handlerCalls.end(), std::this_thread::get_id()));
        }
        handlerCallEnded.notify_all();
    }

    void stopRunning()
    {
        std::unique_ptr<RunningCore> stopping;
        {
            std::lock_guard lock(mutex);
            stopping = std::move(running);
        }
        if (stopping && stopping->process) {
            stopping->process->stop(currentTimings().stopGrace);
        }
    }
};

CoreRunner::CoreRunner()
    : state_(std::make_unique<State>())
{
}

CoreRunner::~CoreRunner()
{
    stop();
}

bool CoreRunner::start(
    std::string_view configuration, std::shared_ptr<XRayLogger> logger, std::optional<XRayError> *error)
{
    if (error) {
        error->reset();
    }
    auto fail = [&](std::string description) {
        if (error) {
            *error = XRayError {std::move(description)};
        }
        return false;
    };
    std::lock_guard lifecycle(state_->lifecycle);

    // Everything that can be known before the engine runs is checked while the running core still
    // serves: a refused start leaves it running.
    std::string why;
    const auto engine = currentEngine(&why);
    if (!engine) {
        return fail(why);
    }
    std::string text(configuration);
    std::vector<std::string> changes;
    if (engine->kind == Engine::Kind::v2ray) {
        DialectOutcome outcome = adaptForV2ray(configuration);
        if (outcome.verdict == DialectOutcome::Verdict::refused) {
            return fail(outcome.refusal);
        }
        changes = std::move(outcome.changes);
        text = std::move(outcome.configuration);
    }
    EngineJson read = readEngineJson(text);
    if (read.refusal) {
        return fail(engineLabel(*engine) + " / " + *read.refusal);
    }
    std::optional<std::filesystem::path> socketDirectory;
    {
        std::lock_guard lock(state_->mutex);
        socketDirectory = state_->socketDirectory;
    }
    if (const auto beyond = listenerBeyondListen(read.value)) {
        return fail(engineLabel(*engine) + " / " + *beyond);
    }
    const std::vector<std::string> confined = confineListenersToLoopback(read.value, socketDirectory);
    const bool logChanged = turnAccessLogOff(read.value);
    if (limitHandshakes(read.value, currentTimings().handshakeLimit) || logChanged || !confined.empty()) {
        text = read.value.dump();
    }
    for (const std::string &line : confined) {
        changes.push_back(engineLabel(*engine) + " / " + line);
    }
    const ConfigurationSummary summary = summarizeConfiguration(read.value);
    auto scrubber = std::make_shared<const SecretScrubber>(configurationSecrets(read.value));
    read.value = Json();

    state_->stopRunning();
    for (auto &change : changes) {
        logLine(logger, change);
    }

    CoreTimings timings;
    std::optional<std::string> memoryLimit;
    {
        std::lock_guard lock(shared().mutex);
        timings = shared().timings;
        if (shared().memoryLimit) {
            memoryLimit = engineMemoryLimit;
        }
    }
    // An inbound port that something else answers on already cannot show that the engine is ready.
    // A loopback connection is answered at once, accepted or refused: the limit only covers a
    // machine too busy to run this process in time.
    const std::optional<LocalEndpoint> probe
        = summary.firstLocalInbound && !accepts(*summary.firstLocalInbound, takenPortCheckLimit)
        ? summary.firstLocalInbound
        : std::nullopt;

    SpawnRequest request {
        runArguments(*engine), engineEnvironment(memoryLimit), std::move(text), timings.readinessLimit};
    request.redact = [scrubber](std::string line) { return scrubber->scrub(std::move(line)); };
    request.privateDirectory = socketDirectory;
    // An end is the start's failure until the start is complete, then the handler's to hear.
    auto running = std::make_shared<std::atomic<bool>>(false);
    // How it ended first, then what it said last.
    request.exited = [state = state_.get(), running](const EngineEnd &end, const std::string &line) {
        if (running->exchange(false)) {
            state->engineEnded(XRayError {describeEngineEnd(end) + (line.empty() ? "" : "; last output: " + line)});
        }
    };
    std::string spawnError;
    auto process = EngineProcess::start(
        request, [logger](const std::string &line) { logLine(logger, line); }, &spawnError);
    if (!process) {
        return fail(scrubber->scrub(spawnError));
    }
    // An engine that ended while starting: its error line, else its status.
    auto ended = [&] {
        process->stop(timings.stopGrace);
        const std::string line = process->errorLine();
        return fail(line.empty() ? engineLabel(*engine) + " / start / the engine exited with status "
                    + std::to_string(process->exitStatus().value_or(-1))
                                 : line);
    };
    const auto started = SteadyClock::now();
    for (;;) {
        if (process->waitForExit(timings.pollInterval)) {
            return ended();
        }
        const auto elapsed = SteadyClock::now() - started;
        if (probe ? accepts(*probe, timings.pollInterval) : elapsed >= timings.settleTime) {
            break;
        }
        if (elapsed >= timings.readinessLimit) {
            process->stop(timings.stopGrace);
            return fail(engineLabel(*engine) + " / start / the inbound on " + probe->host + ":"
                + std::to_string(probe->port) + " did not accept connections within "
                + std::to_string(timings.readinessLimit.count()) + " ms");
        }
    }
    running->store(true);
    if (process->waitForExit(std::chrono::milliseconds(0)) && running->exchange(false)) {
        return ended();
    }
    std::lock_guard lock(state_->mutex);
    state_->running = std::make_unique<RunningCore>(RunningCore {std::move(process), *engine, summary});
    return true;
}

void CoreRunner::setExitHandler(std::function<void(const XRayError &)> handler)
{
    std::unique_lock lock(state_->mutex);
    state_->exitHandler = std::move(handler);
    // A call in progress on another thread is through before this returns; one on this thread (a
    // handler that replaces itself) is not waited for.
    const auto self = std::this_thread::get_id();
    state_->handlerCallEnded.wait(lock, [&] {
        return std::all_of(state_->handlerCalls.begin(), state_->handlerCalls.end(),
            [&](const std::thread::id &caller) { return caller == self; });
    });
}

void CoreRunner::setSocketDirectory(std::filesystem::path directory)
{
    std::lock_guard lock(state_->mutex);
    state_->socketDirectory = std::move(directory);
}

void CoreRunner::setStatsServer(std::string server)
{
    std::lock_guard lock(state_->mutex);
    state_->statsServer = std::move(server);
}

void CoreRunner::stop()
{
    std::lock_guard lifecycle(state_->lifecycle);
    state_->stopRunning();
}

void CoreRunner::measureDelay(std::string_view url, std::int64_t *delay, std::optional<XRayError> *error)
{
    if (error) {
        error->reset();
    }
    std::optional<ProxyEndpoint> proxy;
    bool running = false;
    CoreTimings timings;
    {
        std::lock_guard lock(state_->mutex);
        running = state_->running != nullptr;
        if (running) {
            proxy = state_->running->summary.delayProxy;
        }
    }
    timings = currentTimings();
    std::optional<std::string> failure;
    DelayResult result;
    if (!running) {
        failure = "the core is not running";
    } else if (!proxy) {
        failure = "the configuration has no local SOCKS or HTTP inbound";
    } else {
        result = measureThroughProxy(std::string(url), *proxy, timings.requestLimit);
        failure = result.error;
    }
    if (delay) {
        *delay = failure ? -1 : result.milliseconds;
    }
    if (failure && error) {
        *error = XRayError {*failure};
    }
}

std::string CoreRunner::queryStats(std::string_view pattern)
{
    std::optional<Engine> engine;
    std::optional<LocalEndpoint> api;
    std::optional<std::string> statsServer;
    CoreTimings timings;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) {
            engine = state_->running->engine;
            api = state_->running->summary.statsApi;
            statsServer = state_->statsServer;
        }
    }
    timings = currentTimings();
    if (!engine || (!api && !statsServer)) {
        return {};
    }
    const std::string server = statsServer
        ? *statsServer
        : (api->host.find(':') != std::string::npos ? "[" + api->host + "]" : api->host) + ":"
            + std::to_string(api->port);
    SpawnRequest request {
        statsArguments(*engine, server, std::string(pattern)), engineEnvironment(std::nullopt), {}, timings.statsLimit};
    const RunResult run = runToCompletion(request, timings.statsLimit);
    if (!run.finished || run.exitStatus != 0) {
        return {};
    }
    std::string answer;
    for (const auto &line : run.lines) {
        answer += line + "\n";
    }
    return engine->kind == Engine::Kind::v2ray ? statsLinesFromProtobufText(answer) : statsLinesFromJson(answer);
}

// The operations of the one core a process runs for its own tunnel.

void XRaySetMemoryLimit()
{
    std::lock_guard lock(shared().mutex);
    shared().memoryLimit = true;
}

bool XRayStart(std::string_view configuration, std::shared_ptr<XRayLogger> logger, std::optional<XRayError> *error)
{
    return singleCore().start(configuration, std::move(logger), error);
}

void XRayStop()
{
    singleCore().stop();
}

void XRaySetExitHandler(std::function<void(const XRayError &)> handler)
{
    singleCore().setExitHandler(std::move(handler));
}

std::string XRayGetVersion()
{
    std::string why;
    const auto engine = currentEngine(&why);
    return engine ? engine->version : why;
}

void XRayMeasureDelay(std::string_view url, std::int64_t *delay, std::optional<XRayError> *error)
{
    singleCore().measureDelay(url, delay, error);
}

std::string XRayQueryStats(std::string_view pattern)
{
    return singleCore().queryStats(pattern);
}

} // namespace kelvra::xraycore
