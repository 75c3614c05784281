// The service attacked as a root helper is attacked: users holding every connection, clients
// that never read, oversized and deeply nested frames, oversized and numerous configurations,
// other users' configurations, and state directories others may change.

#include "kelvra/netext/protocol.h"
#include "service_harness.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::int64_t code(ServiceError error)
{
    return static_cast<std::int64_t>(error);
}

const Json statusRequest {{"request", "status"}};
constexpr std::chrono::milliseconds stateWait {stateWaitMs};

TunnelConfiguration padded(const std::string &name, std::size_t padding)
{
    TunnelConfiguration configuration = testConfiguration(name);
    configuration.protocol->providerConfiguration["padding"] = std::string(padding, 'x');
    return configuration;
}

// A configuration its owner may save and start, whose start fails at once.
TunnelConfiguration withoutProtocol()
{
    TunnelConfiguration configuration;
    configuration.localizedDescription = "no protocol";
    configuration.enabled = true;
    return configuration;
}

Json saveRequest(const TunnelConfiguration &configuration)
{
    return Json {{"request", "save"}, {"configuration", toJson(configuration)}};
}

std::string savedIdentifier(const std::optional<Json> &answer)
{
    return answer ? (*answer)["result"]["configuration"].value("identifier", std::string()) : std::string();
}

// True when the service closes fd within timeout (everything it sent is read and dropped).
// Whether the service hung up on fd within timeout. Reads nothing: a client that reads what it is
// sent is one the service has no reason to drop, so reading here would change what is tested.
bool closedByService(int fd, std::chrono::milliseconds timeout)
{
    pollfd hangUp {fd, POLLRDHUP, 0};
    const int ready = ::poll(&hangUp, 1, static_cast<int>(timeout.count()));
    return ready == 1 && (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends frames over fd in one go and reads until count answers came; the events read meanwhile
// are appended to events.
std::vector<Json> pipeline(
    int fd, const std::vector<Json> &frames, std::size_t count, std::vector<Json> *events = nullptr)
{
    std::string data;
    for (const Json &frame : frames) {
        data += *encodeFrame(frame);
    }
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
        return {};
    }
    FrameChannel channel {UniqueFd(::dup(fd))};
    std::vector<Json> answers;
    while (answers.size() < count && channel.waitReadable(stateWaitMs)) {
        std::vector<Frame> received;
        const auto result = channel.receive(received);
        for (Frame &frame : received) {
            if (frame.json.contains("reply")) {
                answers.push_back(std::move(frame.json));
            } else if (events != nullptr) {
                events->push_back(std::move(frame.json));
            }
        }
        if (result != FrameChannel::ReadResult::ok) {
            break;
        }
    }
    return answers;
}

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("acts as other users against the service's socket");
        ASSERT_TRUE(enterOwnNetworkNamespace());
    }
};

TEST_F(HardeningTest, NoUserHoldsMoreThanItsShareAndRootAlwaysGetsIn)
{
    ServiceHarness harness([](ServiceOptions &options) {
        options.connections.total = 8;
        options.connections.perUser = 3;
        options.connections.keptForRoot = 2;
    });
    const auto path = harness.socketPath();

    auto a = connectAs(path, memberA, 4);
    ASSERT_EQ(a.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(codeOf(ask(a[i].get(), statusRequest)), 0) << "connection " << i;
    }
    EXPECT_FALSE(ask(a[3].get(), statusRequest)) << "a fourth connection of one user";

    auto b = connectAs(path, memberB, 3);
    for (auto &fd : b) {
        EXPECT_EQ(codeOf(ask(fd.get(), statusRequest)), 0);
    }
    // Every slot but root's is taken: another member is turned away, root is not.
    auto c = connectAs(path, memberC, 1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(ask(c[0].get(), statusRequest));
    auto root = connectAs(path, TestUser {0, 0, {}}, 2);
    for (auto &fd : root) {
        EXPECT_EQ(codeOf(ask(fd.get(), statusRequest)), 0) << "root was locked out";
    }

    // A closed connection gives its slot back (once the service has seen it close).
    a.clear();
    EXPECT_TRUE(eventually([&] {
        auto again = connectAs(path, memberC, 1);
        return !again.empty() && ask(again[0].get(), statusRequest).has_value();
    }));
}

TEST_F(HardeningTest, ClientsThatDoNotReadAreDroppedWithoutDelayingOthers)
{
    ServiceHarness harness;
    const auto path = harness.socketPath();
    auto owner = connectAs(path, memberA, 1);
    ASSERT_EQ(owner.size(), 1u);
    ASSERT_EQ(codeOf(ask(owner[0].get(), saveRequest(padded("large", 100'000)))), 0);

    // Ten clients ask for the large list again and again and never read an answer.
    auto stalled = connectAs(path, memberA, 10);
    ASSERT_EQ(stalled.size(), 10u);
    const auto list = encodeFrame(Json {{"request", "list"}});
    ASSERT_TRUE(list);
    for (auto &fd : stalled) {
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(::send(fd.get(), list->data(), list->size(), MSG_NOSIGNAL), static_cast<ssize_t>(list->size()));
        }
    }
    auto root = connectAs(path, TestUser {0, 0, {}}, 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(ask(root[0].get(), statusRequest)), 0);
    // Waiting up to a second for each of them took ten; answering the others' requests first
    // takes a fraction of that even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the service waited for clients that do not read";
    for (auto &fd : stalled) {
        EXPECT_TRUE(closedByService(fd.get(), stateWait)) << "a client whose queue overflowed was kept";
    }
}

// A member looping save (of a configuration that cannot start) -> start -> remove leaves the
// service as it was: no session is kept for a configuration that is gone, root's status stays
// small, and root's client that does not read meanwhile holds one change event, not thousands.
TEST_F(HardeningTest, AMembersSaveStartRemoveLoopLeavesNothingBehind)
{
    ServiceHarness harness([](ServiceOptions &options) { options.connections.outputQueue = 64 * 1024; });
    const TestUser root {0, 0, {}};
    auto member = connectAs(harness.socketPath(), memberA, 1);
    auto slowReader = connectAs(harness.socketPath(), root, 1); // an administrator's client, reading at the end
    ASSERT_TRUE(member.size() == 1 && slowReader.size() == 1);
    const int listener = slowReader[0].get();
    ASSERT_EQ(codeOf(ask(listener, statusRequest)), 0);

    const TunnelConfiguration cannotStart = withoutProtocol();
    constexpr std::size_t cycles = 2000;
    constexpr std::size_t batch = 8; // within a member's configuration limit
    for (std::size_t done = 0; done < cycles; done += batch) {
        const auto saved = pipeline(member[0].get(), std::vector<Json>(batch, saveRequest(cannotStart)), batch);
        ASSERT_EQ(saved.size(), batch) << "after " << done << " cycles";
        std::vector<Json> startsAndRemoves;
        for (const Json &answer : saved) {
            const std::string id = savedIdentifier(answer);
            ASSERT_FALSE(id.empty()) << answer.dump();
            startsAndRemoves.push_back(Json {{"request", "start"}, {"configuration", id}});
            startsAndRemoves.push_back(Json {{"request", "remove"}, {"configuration", id}});
        }
        const auto answers = pipeline(member[0].get(), startsAndRemoves, 2 * batch);
        ASSERT_EQ(answers.size(), 2 * batch);
        EXPECT_EQ(codeOf(answers[0]), code(ServiceError::notFound)) << answers[0].dump();
        EXPECT_EQ(codeOf(answers[1]), 0) << answers[1].dump();
    }

    auto administrator = connectAs(harness.socketPath(), root, 1);
    ASSERT_EQ(administrator.size(), 1u);
    const auto status = ask(administrator[0].get(), statusRequest);
    ASSERT_EQ(codeOf(status), 0);
    EXPECT_EQ((*status)["result"]["sessions"].size(), 0u) << "sessions kept for removed configurations";
    EXPECT_EQ((*status)["result"]["configurations"], 0);
    EXPECT_LT(status->dump().size(), 200u);
    std::vector<Json> heard;
    const auto answered = pipeline(listener, {statusRequest}, 1, &heard);
    ASSERT_EQ(answered.size(), 1u) << "root's client that read late was dropped";
    EXPECT_EQ(codeOf(answered[0]), 0);
    EXPECT_LT(heard.size(), 1000u) << "every change event waited for the client";
}

// A member pipelining starts of its own configuration while its tunnel stops slowly (the
// extension never answers the stop, so it takes the whole stop deadline): only the newest start
// waits in the service, each earlier one is answered at once with how the configuration stands,
// and other clients are answered meanwhile. Once the stop ends, the start that waited runs.
TEST_F(HardeningTest, StartsThatWaitForAStopAreOnePerUser)
{
    ServiceHarness harness([](ServiceOptions &options) {
        // The member reads every answer; its queue is not what is tested here.
        options.connections.outputQueue = 16 * 1024 * 1024;
    });
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto root = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(a.size() == 1 && root.size() == 1);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(RegisterRequest {testExtensionId, testExtensionPath()}))), 0);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(requests::approve, ExtensionRequest {testExtensionId}))), 0);
    const std::string id = savedIdentifier(ask(a[0].get(), saveRequest(testConfiguration("hangStop"))));
    ASSERT_FALSE(id.empty());
    // Read by root: A's connection gets the pipelined starts' answers.
    const auto statusOfA = [&] {
        const auto answer = ask(root[0].get(), statusRequest);
        for (const Json &session : answer ? (*answer)["result"].value("sessions", Json::array()) : Json::array()) {
            if (session.value("configuration", std::string()) == id) {
                return session.value("status", 0);
            }
        }
        return 0;
    };
    ASSERT_EQ(codeOf(ask(a[0].get(), Json {{"request", "start"}, {"configuration", id}})), 0);
    ASSERT_TRUE(eventually([&] { return statusOfA() == static_cast<int>(VpnStatus::connected); }));
    ASSERT_EQ(codeOf(ask(a[0].get(), Json {{"request", "stop"}, {"configuration", id}})), 0);
    ASSERT_EQ(statusOfA(), static_cast<int>(VpnStatus::disconnecting));

    constexpr int starts = 30'000;
    constexpr int lastRequest = starts; // a status request after the starts: answered once they all were read
    std::string burst;
    for (int i = 0; i < starts; ++i) {
        Json start = encodeRequest(StartRequest {id, PropertyMap {{"padding", std::string(600, 'x')}}});
        start["id"] = i;
        burst += *encodeFrame(start);
    }
    burst += *encodeFrame(Json {{"request", "status"}, {"id", lastRequest}});
    // The socket is shared with the reader's channel, which makes it non-blocking.
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < burst.size();) {
            const ssize_t n = ::send(a[0].get(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd writable {a[0].get(), POLLOUT, 0};
                if (::poll(&writable, 1, stateWaitMs) != 1) {
                    return;
                }
                continue;
            }
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    });
    FrameChannel channel {UniqueFd(::dup(a[0].get()))};
    std::size_t answeredStarts = 0;
    bool lastAnswered = false;
    while (!lastAnswered && channel.waitReadable(stateWaitMs)) {
        std::vector<Frame> frames;
        const auto result = channel.receive(frames);
        for (const Frame &frame : frames) {
            const Json reply = frame.json.value("reply", Json());
            if (reply == lastRequest) {
                lastAnswered = true;
            } else if (reply.is_number() && codeOf(frame.json) == 0
                && frame.json["result"].value("status", 0) == static_cast<int>(VpnStatus::disconnecting)) {
                ++answeredStarts;
            }
        }
        if (result != FrameChannel::ReadResult::ok) {
            break;
        }
    }
    sender.join();
    ASSERT_TRUE(lastAnswered) << "the member's connection was dropped or never answered; " << answeredStarts;
    EXPECT_EQ(answeredStarts, static_cast<std::size_t>(starts - 1)) << "replaced starts were not answered at once";
    EXPECT_EQ(harness.waitingStarts(), 1u);
    EXPECT_EQ(codeOf(ask(root[0].get(), statusRequest)), 0);

    // The stop deadline passes: the newest start runs the tunnel again.
    harness.advance(std::chrono::milliseconds(ServiceOptions {}.stopDeadline));
    EXPECT_TRUE(eventually([&] { return statusOfA() == static_cast<int>(VpnStatus::connected); }));
    EXPECT_EQ(harness.waitingStarts(), 0u);
}

// Members learn from the status only of their own: how many configurations they keep and their
// sessions, and of others' tunnels only that one runs and how it stands. Root learns of all.
TEST_F(HardeningTest, TheStatusTellsAMemberOnlyOfTheirOwn)
{
    ServiceHarness harness;
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto b = connectAs(harness.socketPath(), memberB, 1);
    auto root = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1 && root.size() == 1);
    const TunnelConfiguration cannotStart = withoutProtocol();
    std::string idA;
    for (int i = 0; i < 3; ++i) {
        idA = savedIdentifier(ask(a[0].get(), saveRequest(cannotStart)));
        ASSERT_FALSE(idA.empty());
    }
    ASSERT_FALSE(savedIdentifier(ask(b[0].get(), saveRequest(cannotStart))).empty());
    ASSERT_FALSE(savedIdentifier(ask(root[0].get(), saveRequest(cannotStart))).empty());
    // A refused start leaves A's configuration with a stopped session.
    ASSERT_EQ(
        codeOf(ask(a[0].get(), Json {{"request", "start"}, {"configuration", idA}})), code(ServiceError::notFound));

    struct Case {
        const char *name;
        int fd;
        std::size_t configurations;
        std::size_t sessions;
    };
    const Case cases[] = {
        {"the owner", a[0].get(), 3, 1},
        {"another member", b[0].get(), 1, 0},
        {"root", root[0].get(), 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = ask(c.fd, statusRequest);
        ASSERT_EQ(codeOf(status), 0);
        EXPECT_EQ((*status)["result"].value("configurations", std::size_t {0}), c.configurations);
        EXPECT_EQ((*status)["result"]["sessions"].size(), c.sessions) << status->dump();
    }
}

// Clients that send thousands of requests at once are served a few at a time, in turn with
// everyone else: another client's request, sent after theirs, is answered before their last.
TEST_F(HardeningTest, PipelinedRequestsDoNotDelayOtherClients)
{
    ServiceHarness harness;
    auto pipeliners = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 3);
    auto asker = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(pipeliners.size() == 3 && asker.size() == 1);
    for (auto &fd : pipeliners) {
        ASSERT_EQ(codeOf(ask(fd.get(), statusRequest)), 0); // accepted and watched
    }
    ASSERT_EQ(codeOf(ask(asker[0].get(), statusRequest)), 0);
    // Each pipeliner's last request is a save: every client hears of it as a change event.
    constexpr int askerId = 1'000'000;
    std::string burst;
    for (int i = 0; i < 3000; ++i) {
        burst += *encodeFrame(Json {{"request", "list"}, {"id", i}});
    }
    burst += *encodeFrame(saveRequest(testConfiguration("normal")));
    {
        const auto hold = harness.holdLoop();
        for (auto &fd : pipeliners) {
            ASSERT_EQ(::send(fd.get(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
                static_cast<ssize_t>(burst.size()));
        }
        const auto asking = *encodeFrame(Json {{"request", "status"}, {"id", askerId}});
        ASSERT_EQ(
            ::send(asker[0].get(), asking.data(), asking.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asking.size()));
    }
    FrameChannel channel {UniqueFd(::dup(asker[0].get()))};
    std::vector<Json> heard;
    while (heard.empty() && channel.waitReadable(stateWaitMs)) {
        std::vector<Frame> frames;
        ASSERT_EQ(channel.receive(frames), FrameChannel::ReadResult::ok);
        for (Frame &frame : frames) {
            heard.push_back(std::move(frame.json));
        }
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].value("reply", Json()), askerId)
        << "answered after the pipeliners' last requests: " << heard[0].dump();
}

TEST_F(HardeningTest, FramesHaveLimitsPerRequestKind)
{
    ServiceHarness harness;
    struct Case {
        const char *name;
        std::string frameText; // sent raw, with its length prefix
        std::int64_t expected; // -1: the connection is closed
    };
    const std::string nested = std::string(40, '[') + std::string(40, ']');
    const std::vector<Case> cases {
        {"small status", R"({"request":"status","id":1})", 0},
        {"status padded beyond a small request",
            R"({"request":"status","id":1,"pad":")" + std::string(8000, 'x') + R"("})",
            code(ServiceError::limitReached)},
        {"save of a configuration over its limit", saveRequest(padded("huge", 200'000)).dump(),
            code(ServiceError::limitReached)},
        {"frame beyond the largest request", R"({"request":"save","pad":")" + std::string(300'000, 'x') + R"("})", -1},
        {"nesting beyond the limit", R"({"request":"status","id":1,"deep":)" + nested + "}", -1},
    };
    for (const Case &c : cases) {
        auto fd = connectAs(harness.socketPath(), memberA, 1);
        ASSERT_EQ(fd.size(), 1u);
        std::string data(4, '\0');
        const auto size = static_cast<std::uint32_t>(c.frameText.size());
        data[0] = static_cast<char>(size >> 24);
        data[1] = static_cast<char>(size >> 16);
        data[2] = static_cast<char>(size >> 8);
        data[3] = static_cast<char>(size);
        data += c.frameText;
        const ssize_t sent = ::send(fd[0].get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (c.expected < 0) {
            // The service may hang up before it has read it all.
            EXPECT_TRUE(closedByService(fd[0].get(), stateWait)) << c.name;
            continue;
        }
        ASSERT_EQ(sent, static_cast<ssize_t>(data.size())) << c.name;
        FrameChannel channel {std::move(fd[0])};
        std::vector<Frame> frames;
        while (frames.empty() && channel.waitReadable(stateWaitMs)) {
            if (channel.receive(frames) != FrameChannel::ReadResult::ok) {
                break;
            }
        }
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(codeOf(frames[0].json), c.expected) << c.name << ": " << frames[0].json.dump();
    }
}

TEST_F(HardeningTest, ConfigurationsHaveASizeAndAPerUserCountLimit)
{
    ServiceHarness harness([](ServiceOptions &options) { options.store.configurationsPerUser = 3; });
    auto a = connectAs(harness.socketPath(), memberA, 1);
    ASSERT_EQ(a.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(codeOf(ask(a[0].get(), saveRequest(testConfiguration("normal")))), 0);
    }
    const auto fourth = ask(a[0].get(), saveRequest(testConfiguration("normal")));
    EXPECT_EQ(codeOf(fourth), code(ServiceError::limitReached));
    EXPECT_NE((*fourth)["error"].value("message", std::string()).find("at most 3 configurations"), std::string::npos);

    // Over the size limit (below the frame limit of a save): refused with the reason.
    const auto large = ask(a[0].get(), saveRequest(padded("large", 140'000)));
    EXPECT_EQ(codeOf(large), code(ServiceError::limitReached));
    EXPECT_NE((*large)["error"].value("message", std::string()).find("bytes"), std::string::npos);

    // Root is not counted.
    NetextClient root(harness.socketPath().string());
    for (int i = 0; i < 5; ++i) {
        auto configuration = testConfiguration("normal");
        EXPECT_EQ(saveSync(root, configuration), std::nullopt);
    }
}

TEST_F(HardeningTest, TheListingNeverExceedsTheFrameLimitAndRootCanRemove)
{
    ServiceHarness harness;
    NetextClient root(harness.socketPath().string());
    // More than one frame can carry: only root may store that much.
    std::string last;
    for (int i = 0; i < 72; ++i) {
        auto configuration = padded("normal", 120'000);
        ASSERT_EQ(saveSync(root, configuration), std::nullopt) << i;
        last = configuration.identifier;
    }
    bool finished = false;
    std::optional<Error> error;
    std::size_t listed = 0;
    root.loadAllConfigurations([&](std::optional<Error> e, std::vector<TunnelConfiguration> list) {
        error = e;
        listed = list.size();
        finished = true;
    });
    ASSERT_TRUE(waitFor(root, [&] { return finished; }));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, 72u);

    EXPECT_EQ(callSync(root, [&](auto done) { root.removeConfiguration(last, done); }), std::nullopt);
    const auto again = callSync(root, [&](auto done) { root.removeConfiguration(last, done); });
    ASSERT_TRUE(again);
    EXPECT_EQ(serviceErrorOf(*again), ServiceError::notFound);
}

TEST_F(HardeningTest, AConfigurationIsOnlyItsOwnersAndRoots)
{
    ServiceHarness harness;
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto b = connectAs(harness.socketPath(), memberB, 1);
    auto root = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1 && root.size() == 1);
    auto configuration = testConfiguration("normal");
    const std::string id = savedIdentifier(ask(a[0].get(), saveRequest(configuration)));
    ASSERT_FALSE(id.empty());
    configuration.identifier = id;

    struct Case {
        const char *name;
        int fd;
        Json request;
        std::int64_t expected;
    };
    const std::vector<Case> cases {
        {"another member loads it", b[0].get(), Json {{"request", "load"}, {"configuration", id}},
            code(ServiceError::notFound)},
        {"another member overwrites it", b[0].get(), saveRequest(configuration), code(ServiceError::notFound)},
        {"another member starts it", b[0].get(), Json {{"request", "start"}, {"configuration", id}},
            code(ServiceError::notFound)},
        {"another member removes it", b[0].get(), Json {{"request", "remove"}, {"configuration", id}},
            code(ServiceError::notFound)},
        {"another member stops the tunnel", b[0].get(), Json {{"request", "stop"}, {"configuration", id}},
            code(ServiceError::notFound)},
        {"another member reads the status", b[0].get(), statusRequest, 0},
        {"the owner loads it", a[0].get(), Json {{"request", "load"}, {"configuration", id}}, 0},
        {"the owner overwrites it", a[0].get(), saveRequest(configuration), 0},
        {"root loads it", root[0].get(), Json {{"request", "load"}, {"configuration", id}}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(codeOf(ask(c.fd, c.request)), c.expected) << c.name;
    }
    const auto listedBy = [&](int fd) {
        const auto answer = ask(fd, Json {{"request", "list"}});
        std::size_t found = 0;
        for (const auto &entry : (*answer)["result"]["configurations"]) {
            found += entry.value("identifier", std::string()) == id ? 1 : 0;
        }
        return found;
    };
    EXPECT_EQ(listedBy(b[0].get()), 0u);
    EXPECT_EQ(listedBy(a[0].get()), 1u);
    EXPECT_EQ(listedBy(root[0].get()), 1u);
    EXPECT_EQ(codeOf(ask(root[0].get(), Json {{"request", "remove"}, {"configuration", id}})), 0);
}

// Every request that names a configuration answers another member's exactly as one that does not
// exist, so a member cannot tell which identifiers exist.
TEST_F(HardeningTest, AnotherMembersConfigurationIsAnsweredAsAnUnknownOne)
{
    ServiceHarness harness;
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto b = connectAs(harness.socketPath(), memberB, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1);
    const std::string kept = savedIdentifier(ask(a[0].get(), saveRequest(testConfiguration("normal"))));
    const std::string removed = savedIdentifier(ask(a[0].get(), saveRequest(testConfiguration("normal"))));
    ASSERT_FALSE(kept.empty() || removed.empty());
    ASSERT_EQ(codeOf(ask(a[0].get(), Json {{"request", "remove"}, {"configuration", removed}})), 0);

    struct Case {
        const char *name;
        std::function<Json(const std::string &identifier)> request;
    };
    const Case cases[] = {
        {"load",
            [](const std::string &id) {
                return Json {{"request", "load"}, {"configuration", id}};
            }},
        {"save over it",
            [](const std::string &id) {
                TunnelConfiguration configuration = testConfiguration("normal");
                configuration.identifier = id;
                return saveRequest(configuration);
            }},
        {"remove",
            [](const std::string &id) {
                return Json {{"request", "remove"}, {"configuration", id}};
            }},
        {"start",
            [](const std::string &id) {
                return Json {{"request", "start"}, {"configuration", id}};
            }},
        {"stop",
            [](const std::string &id) {
                return Json {{"request", "stop"}, {"configuration", id}};
            }},
        {"provider message",
            [](const std::string &id) {
                return encodeRequest(ProviderMessageRequest {id, Bytes {'u', 'i', 'd'}});
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto othersAnswer = ask(b[0].get(), c.request(kept));
        const auto unknownAnswer = ask(b[0].get(), c.request(removed));
        ASSERT_TRUE(othersAnswer && unknownAnswer);
        EXPECT_EQ(codeOf(othersAnswer), code(ServiceError::notFound)) << othersAnswer->dump();
        EXPECT_EQ(othersAnswer->value("error", Json()), unknownAnswer->value("error", Json()));
        EXPECT_EQ(othersAnswer->value("result", Json()), unknownAnswer->value("result", Json()));
    }
    // A's configuration is untouched.
    EXPECT_EQ(codeOf(ask(a[0].get(), Json {{"request", "load"}, {"configuration", kept}})), 0);
}

} // namespace

// What an extension answers names its tunnel's destinations, and a message can make it fetch
// pages: only the configuration's owner (and root) may send it one.
TEST_F(HardeningTest, ProviderMessagesComeOnlyFromTheOwnerOrRoot)
{
    ServiceHarness harness;
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto b = connectAs(harness.socketPath(), memberB, 1);
    auto root = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1 && root.size() == 1);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(RegisterRequest {testExtensionId, testExtensionPath()}))), 0);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(requests::approve, ExtensionRequest {testExtensionId}))), 0);
    const std::string id = savedIdentifier(ask(a[0].get(), saveRequest(testConfiguration("normal"))));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(codeOf(ask(a[0].get(), Json {{"request", "start"}, {"configuration", id}})), 0);
    const Json message = encodeRequest(ProviderMessageRequest {id, Bytes {'u', 'i', 'd'}});
    const auto dataFor = [&](int fd) {
        const auto answer = ask(fd, message);
        return answer && answer->contains("result") ? (*answer)["result"].value("data", Json()) : Json();
    };
    Json ownerData;
    // Answered "nothing" until the extension runs.
    ASSERT_TRUE(eventually([&] { return (ownerData = dataFor(a[0].get())).is_string(); }))
        << "the owner never got an answer";
    EXPECT_EQ(codeOf(ask(b[0].get(), message)), code(ServiceError::notFound));
    EXPECT_EQ(dataFor(root[0].get()), ownerData);
    EXPECT_EQ(codeOf(ask(a[0].get(), Json {{"request", "stop"}, {"configuration", id}})), 0);
}

// Member B against member A's connected tunnel: B can neither stop it (directly, or by starting a
// tunnel of its own, which would stop A's first) nor learn from the status or the events which
// configuration, extension or interface it is.
TEST_F(HardeningTest, AnotherMembersTunnelCanNeitherBeStoppedNorNamed)
{
    ServiceHarness harness;
    auto a = connectAs(harness.socketPath(), memberA, 1);
    auto b = connectAs(harness.socketPath(), memberB, 2);
    auto root = connectAs(harness.socketPath(), TestUser {0, 0, {}}, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 2 && root.size() == 1);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(RegisterRequest {testExtensionId, testExtensionPath()}))), 0);
    ASSERT_EQ(codeOf(ask(root[0].get(), encodeRequest(requests::approve, ExtensionRequest {testExtensionId}))), 0);
    const std::string idA = savedIdentifier(ask(a[0].get(), saveRequest(testConfiguration("normal"))));
    const std::string idB = savedIdentifier(ask(b[0].get(), saveRequest(testConfiguration("normal"))));
    ASSERT_FALSE(idA.empty() || idB.empty());
    ASSERT_EQ(codeOf(ask(a[0].get(), Json {{"request", "start"}, {"configuration", idA}})), 0);
    const auto sessionsFor = [&](int fd) {
        const auto answer = ask(fd, statusRequest);
        return answer ? (*answer)["result"].value("sessions", Json::array()) : Json::array();
    };
    // The one connected session among those listed (a refused start leaves one disconnected).
    const auto connected = [](const Json &sessions) {
        for (const Json &session : sessions) {
            if (session.value("status", 0) == static_cast<int>(VpnStatus::connected)) {
                return session;
            }
        }
        return Json();
    };
    ASSERT_TRUE(eventually([&] { return !connected(sessionsFor(a[0].get())).is_null(); }));

    EXPECT_EQ(
        codeOf(ask(b[0].get(), Json {{"request", "stop"}, {"configuration", idA}})), code(ServiceError::notFound));
    EXPECT_EQ(codeOf(ask(b[0].get(), Json {{"request", "start"}, {"configuration", idB}})),
        code(ServiceError::notAuthorised));
    const Json seenByA = connected(sessionsFor(a[0].get()));
    ASSERT_FALSE(seenByA.is_null()) << "A's tunnel went down";
    EXPECT_EQ(seenByA.value("configuration", std::string()), idA);
    EXPECT_TRUE(seenByA["pid"].is_number());

    const Json allSeenByB = sessionsFor(b[0].get());
    const Json seenByB = connected(allSeenByB);
    ASSERT_FALSE(seenByB.is_null()) << "B sees that a tunnel runs: " << allSeenByB.dump();
    EXPECT_EQ(seenByB.size(), 1u) << allSeenByB.dump();
    EXPECT_EQ(allSeenByB.dump().find(idA), std::string::npos) << allSeenByB.dump();
    // B's second connection only listened: no event reached it naming A's configuration.
    std::string heard(65536, '\0');
    const ssize_t n = ::recv(b[1].get(), heard.data(), heard.size(), MSG_DONTWAIT);
    heard.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(heard.find(idA), std::string::npos) << heard;

    EXPECT_EQ(codeOf(ask(root[0].get(), Json {{"request", "stop"}, {"configuration", idA}})), 0);
}

// A member who maps many subordinate uids (each keeping the authorised group) holds no more of
// the service than one user: uids without an account share one allowance, of connections and
// of stored configurations.
TEST_F(HardeningTest, UidsWithoutAnAccountShareOneAllowance)
{
    ServiceHarness harness([](ServiceOptions &options) {
        options.connections.total = 12;
        options.connections.perUser = 3;
        options.connections.keptForRoot = 2;
        options.store.configurationsPerUser = 2;
    });
    const auto path = harness.socketPath();
    std::size_t admitted = 0;
    std::vector<UniqueFd> held;
    for (uid_t uid = 100001; uid <= 100004; ++uid) {
        auto fds = connectAs(path, TestUser {uid, uid, {testGroup}}, 3);
        for (auto &fd : fds) {
            if (ask(fd.get(), statusRequest)) { // a refused connection is closed at once
                ++admitted;
                held.push_back(std::move(fd));
            }
        }
    }
    EXPECT_EQ(admitted, 3u) << "four mapped uids held " << admitted << " connections";
    auto member = connectAs(path, memberA, 3);
    for (auto &fd : member) {
        EXPECT_EQ(codeOf(ask(fd.get(), statusRequest)), 0) << "a member was locked out";
    }

    // Configurations: the mapped uids together keep as many as one user.
    std::size_t stored = 0;
    for (uid_t uid = 100001; uid <= 100004 && !held.empty(); ++uid) {
        held.clear();
        auto fds = connectAs(path, TestUser {uid, uid, {testGroup}}, 1);
        ASSERT_EQ(fds.size(), 1u);
        stored += codeOf(ask(fds[0].get(), saveRequest(testConfiguration("normal")))) == 0 ? 1 : 0;
        held.push_back(std::move(fds[0]));
    }
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(codeOf(ask(member[0].get(), saveRequest(testConfiguration("normal")))), 0);
}

// Another user may bind a socket where the host looks for the service: the host sends nothing
// to a peer that is not root.
TEST_F(HardeningTest, TheClientTalksOnlyToAServiceRunByRoot)
{
    kelvra::testing::TempDir dir("netext-fake-service");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const auto path = dir.path() / "control.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setresgid(memberB.gid, memberB.gid, memberB.gid) != 0
            || ::setresuid(memberB.uid, memberB.uid, memberB.uid) != 0) {
            ::_exit(3);
        }
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener, 4) != 0) {
            ::_exit(4);
        }
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    NetextClient client(path.string());
    std::string error;
    EXPECT_FALSE(client.connect(&error));
    EXPECT_EQ(error, "the tunnel service at " + path.string() + " is not run by root");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    ServiceHarness harness;
    NetextClient rootsClient(harness.socketPath().string());
    EXPECT_TRUE(rootsClient.connect(&error)) << error;
}
