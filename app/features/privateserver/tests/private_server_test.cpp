/*
 * Tests PrivateServerApi in two ways. Most tests use a FakeBackend whose routes are scripted per
 * path and whose sent requests are recorded; one test sends over a real Qt HTTP transport to a
 * local fixture. The last test covers how profileJustAdded picks a profile. runTask drives each
 * coroutine to completion so its result can be checked directly.
 */
#include "core/network/http_transport.h"
#include "core/network/rest_client.h"
#include "features/privateserver/private_server_api.h"
#include "features/privateserver/profile_just_added.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"
#include "tests/support/fake_backend.h"

#include <gtest/gtest.h>

using namespace kelvra::privateserver;
using kelvra::testing::runTask;
using kelvra::vpn::RestRequest;
using kelvra::vpn::RestResponse;
using kelvra::vpn::TransportKind;
using kelvra::vpn::TransportProfile;
using testing_support::bodyText;
using testing_support::emptyResponse;
using testing_support::FakeBackend;
using testing_support::header;
using testing_support::jsonResponse;
using testing_support::pathOf;
using testing_support::queryOf;
using testing_support::textResponse;

// Each case gets a fresh backend and the same padded code and label, then checks the mapped
// outcome and that exactly one trimmed, authorised JSON POST was sent.
TEST(PrivateServerApi, RedeemOutcomes)
{
    struct Case {
        const char *name;
        std::function<RestResponse()> response;
        PrivateAddResult result;
        std::optional<PrivateServer> server;
    };
    const std::vector<Case> cases {
        {"added", [] { return jsonResponse(200, R"({"tag":"srv-7","label":"Anna"})"); }, PrivateAddResult::added,
            PrivateServer {"srv-7", "Anna"}},
        {"added from a text body, label not text", [] { return textResponse(201, R"({"tag":"srv-8","label":3})"); },
            PrivateAddResult::added, PrivateServer {"srv-8", ""}},
        {"empty body", [] { return emptyResponse(200); }, PrivateAddResult::unreachable, std::nullopt},
        {"empty tag", [] { return jsonResponse(200, R"({"tag":""})"); }, PrivateAddResult::unreachable, std::nullopt},
        {"body not JSON", [] { return textResponse(200, "ok"); }, PrivateAddResult::unreachable, std::nullopt},
        {"body nested beyond the limit",
            [] {
                // A body nested 64 arrays deep is expected to be refused when read as JSON, so
                // even a 200 yields unreachable.
                return textResponse(200, R"({"tag":"srv-9","x":)" + std::string(64, '[') + std::string(64, ']') + "}");
            },
            PrivateAddResult::unreachable, std::nullopt},
        {"rejected code 400", [] { return textResponse(400, "bad"); }, PrivateAddResult::invalid, std::nullopt},
        {"unknown code 404", [] { return textResponse(404, ""); }, PrivateAddResult::invalid, std::nullopt},
        {"401", [] { return textResponse(401, ""); }, PrivateAddResult::unreachable, std::nullopt},
        {"500", [] { return textResponse(500, ""); }, PrivateAddResult::unreachable, std::nullopt},
        {"transport failure", []() -> RestResponse { throw std::runtime_error("down"); }, PrivateAddResult::unreachable,
            std::nullopt},
    };
    for (const auto &c : cases) {
        FakeBackend backend;
        backend.routes["/v1/private/redeem"] = [&c](const RestRequest &) { return c.response(); };
        PrivateServerApi api(backend, [] { return std::optional<std::string>("tok"); });
        // The code and label carry spaces on both sides; the body check below shows they are sent
        // trimmed.
        const auto outcome = runTask(api.add("  abcd-1234 ", " Anna's place "));
        EXPECT_EQ(outcome.result, c.result) << c.name;
        EXPECT_EQ(outcome.server, c.server) << c.name;
        ASSERT_EQ(backend.requests.size(), 1u) << c.name;
        const auto &request = backend.requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(bodyText(request), R"({"code":"abcd-1234","label":"Anna's place"})");
        EXPECT_EQ(header(request, "Authorization"), "Bearer tok");
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
    }
}

// A backend that redeems the code and then closes the connection without answering: the redeem
// went out once (a silent second one would consume nothing and read as an unknown code) and the
// screen hears that the server could not be reached.
TEST(PrivateServerApi, ARedeemWhoseConnectionDropsIsSentOnceAndUnreachable)
{
    // A core application is needed before the Qt transport can run its network calls.
    kelvra::testing::coreApplication("privateserver_tests");
    kelvra::testing::HttpFixture backend(
        [](const kelvra::testing::FixtureRequest &) { return kelvra::testing::FixtureResponse::dropConnection(); });
    kelvra::testing::ManualClock clock;
    kelvra::app::network::HttpRestClient client(
        QUrl(backend.origin()), std::make_shared<kelvra::app::network::QtHttpTransport>(clock), {}, {});
    PrivateServerApi api(client, [] { return std::optional<std::string>("tok"); });
    const auto outcome = runTask(api.add("KLV-AAAA-BBBB-CCCC", "Home"));
    EXPECT_EQ(outcome.result, PrivateAddResult::unreachable);
    EXPECT_EQ(outcome.server, std::nullopt);
    // Exactly one request reached the fixture: a dropped connection is not sent a second time.
    ASSERT_EQ(backend.requests().size(), 1);
    EXPECT_EQ(backend.requests().front().method, QByteArray("POST"));
    EXPECT_EQ(backend.requests().front().path, QStringLiteral("/v1/private/redeem"));
}

// The order matters: no token, then an empty token, each blocks add, list and remove. A blank code
// with a token is then refused as invalid. None of these reaches the backend.
TEST(PrivateServerApi, WithoutCodeOrTokenNothingIsSent)
{
    FakeBackend backend;
    std::optional<std::string> token;
    PrivateServerApi api(backend, [&token] { return token; });
    EXPECT_EQ(runTask(api.add("code", "")).result, PrivateAddResult::notRegistered);
    token = "";
    EXPECT_EQ(runTask(api.add("code", "")).result, PrivateAddResult::notRegistered);
    EXPECT_TRUE(runTask(api.list()).empty());
    EXPECT_FALSE(runTask(api.remove("srv")));
    token = "tok";
    EXPECT_EQ(runTask(api.add("  \t", "")).result, PrivateAddResult::invalid);
    EXPECT_TRUE(backend.requests.empty());
}

TEST(PrivateServerApi, ListAndRemove)
{
    FakeBackend backend;
    PrivateServerApi api(backend, [] { return std::optional<std::string>("tok"); });
    backend.routes["/v1/private/servers"] = [](const RestRequest &) {
        // The two middle entries, one with an empty tag and one plain string, are dropped, and "b"
        // gets an empty label.
        return jsonResponse(200, R"({"servers":[{"tag":"a","label":"A"},{"tag":""},"x",{"tag":"b"}]})");
    };
    EXPECT_EQ(runTask(api.list()), (std::vector<PrivateServer> {{"a", "A"}, {"b", ""}}));
    // A "servers" value that is an object, not an array, gives an empty list.
    backend.routes["/v1/private/servers"] = [](const RestRequest &) { return jsonResponse(200, R"({"servers":{}})"); };
    EXPECT_TRUE(runTask(api.list()).empty());
    backend.routes["/v1/private/servers"] = [](const RestRequest &) { return textResponse(503, ""); };
    EXPECT_TRUE(runTask(api.list()).empty());
    // requests[0] is the first list call, showing that the JSON content type is set on a GET.
    EXPECT_EQ(header(backend.requests[0], "Content-Type"), "application/json");

    // The route is registered under the encoded path, so the call succeeds only if "a/b c" is
    // encoded as shown.
    backend.routes["/v1/private/servers/a%2Fb%20c"] = [](const RestRequest &) { return textResponse(204, ""); };
    EXPECT_TRUE(runTask(api.remove("a/b c")));
    EXPECT_EQ(backend.requests.back().method, "DELETE");
    // A 404 on delete is a plain failure, so remove returns false.
    backend.routes["/v1/private/servers/gone"] = [](const RestRequest &) { return textResponse(404, ""); };
    EXPECT_FALSE(runTask(api.remove("gone")));
    EXPECT_FALSE(runTask(api.remove("unrouted"))); // transport failure
}

TEST(ProfileJustAdded, PicksTheServerTheUserAdded)
{
    // Builds a profile with only id, kind and the private flag set, which is all profileJustAdded
    // reads.
    auto make = [](const std::string &id, bool isPrivate) {
        TransportProfile p;
        p.id = id;
        p.kind = TransportKind::vlessReality;
        p.isPrivate = isPrivate;
        return p;
    };
    const std::vector<TransportProfile> before {make("fra-1", false), make("link-a.example-443", true)};
    const std::vector<TransportProfile> after {make("fra-1", false), make("shared-9", true), make("ams-2", false),
        make("link-a.example-443", true), make("link-b.example-443", true)};

    // With no tag, "shared-9" wins: it is the first private id absent from before, and "ams-2" is
    // skipped as not private.
    EXPECT_EQ(profileJustAdded(before, after)->id, "shared-9");
    EXPECT_EQ(profileJustAdded(before, after, "link-b.example-443")->id, "link-b.example-443");
    // A re-imported link keeps its identifier: it is still the one to use.
    EXPECT_EQ(profileJustAdded(before, after, "link-a.example-443")->id, "link-a.example-443");
    // A tag that names no profile falls back to the first new private one.
    EXPECT_EQ(profileJustAdded(before, after, "srv-unknown")->id, "shared-9");
    // The same list twice holds no new private profile, so the result is empty.
    EXPECT_FALSE(profileJustAdded(after, after));
    // A tag naming a non-private profile is not matched, and nothing private is new, so the result
    // is empty.
    EXPECT_FALSE(profileJustAdded(before, {make("ams-2", false)}, "ams-2"));
}
