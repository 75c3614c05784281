// The sharing client against a backend on loopback: every answer of the provider calls, the list,
// create and withdraw calls, and what is sent.

#include "core/network/http_transport.h"
#include "core/network/rest_client.h"
#include "features/sharing/sharing_api.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace kelvra::sharing;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::runTask;

namespace {

// Backend calls this before its other members are built, so the core application exists before the
// client is created.
QCoreApplication &application()
{
    return kelvra::testing::coreApplication("sharing_tests");
}

struct Backend {
    // Declared first so it is initialized before the server and client that need the Qt
    // application.
    QCoreApplication &app = application();
    HttpFixture server;
    // The client targets the fixture's own origin, so every request lands on the loopback server.
    kelvra::app::network::HttpRestClient client {QUrl(server.origin()),
        std::make_shared<kelvra::app::network::QtHttpTransport>(kelvra::QtTimerSource::instance()), {}, {}};
    // The token lambda reads this member on each call, so a test may change it after construction,
    // as WithoutTokenNothingIsSent does.
    std::optional<std::string> token = "tok-1";
    SharingApi api {client, [this] { return token; }};

    // Replaces the handler with one that gives the same response to every request.
    void answer(FixtureResponse response)
    {
        server.setHandler([response](const FixtureRequest &) { return response; });
    }
};

// realityShortId is null and realityServerName is absent, and both read as empty. This body
// therefore parses to portalConfig() with 2 people connected.
const char *sharingBody = R"({"sharing":true,"portalHost":"portal.example","portalPort":443,"uuid":"u-1",
    "realityPublicKey":"pk","realityShortId":null,"peopleConnected":2})";

ProviderConfig portalConfig()
{
    ProviderConfig config;
    config.portalHost = "portal.example";
    config.portalPort = 443;
    config.uuid = "u-1";
    config.realityPublicKey = "pk";
    return config;
}

} // namespace

// status, start and stop are each checked against every answer, so the three provider calls share
// one mapping from reply to outcome. A well-formed but incomplete body is ok and not sharing, a
// malformed one is unreachable, and 401, 409 and 503 have their own results.
TEST(SharingApi, ProviderAnswers)
{
    struct Case {
        const char *name;
        FixtureResponse response;
        SharingResult result;
        std::optional<SharingStatus> status;
    };
    const SharingStatus sharing {true, portalConfig(), 2};
    const std::vector<Case> cases {
        {"204", FixtureResponse::text(204, ""), SharingResult::ok, SharingStatus::notSharing()},
        {"200 sharing", FixtureResponse::json(200, sharingBody), SharingResult::ok, sharing},
        {"201 sharing", FixtureResponse::json(201, sharingBody), SharingResult::ok, sharing},
        {"200 not sharing", FixtureResponse::json(200, R"({"sharing":false})"), SharingResult::ok,
            SharingStatus::notSharing()},
        {"200 port as text",
            FixtureResponse::json(200, R"({"sharing":true,"portalHost":"h","portalPort":"443","uuid":"u"})"),
            SharingResult::ok, SharingStatus::notSharing()},
        {"200 optional key of the wrong type",
            FixtureResponse::json(
                200, R"({"sharing":true,"portalHost":"h","portalPort":443,"uuid":"u","realityShortId":7})"),
            SharingResult::unreachable, std::nullopt},
        {"200 people as text",
            FixtureResponse::json(
                200, R"({"sharing":true,"portalHost":"h","portalPort":443,"uuid":"u","peopleConnected":"2"})"),
            SharingResult::unreachable, std::nullopt},
        {"200 a list", FixtureResponse::json(200, "[1]"), SharingResult::unreachable, std::nullopt},
        {"200 not JSON", FixtureResponse::text(200, "ok"), SharingResult::unreachable, std::nullopt},
        {"200 empty", FixtureResponse::text(200, ""), SharingResult::unreachable, std::nullopt},
        {"401", FixtureResponse::text(401, ""), SharingResult::notRegistered, std::nullopt},
        {"409", FixtureResponse::text(409, ""), SharingResult::alreadySharing, std::nullopt},
        {"503", FixtureResponse::text(503, ""), SharingResult::noCapacity, std::nullopt},
        {"500", FixtureResponse::text(500, ""), SharingResult::unreachable, std::nullopt},
        {"404", FixtureResponse::text(404, ""), SharingResult::unreachable, std::nullopt},
        {"dropped connection", FixtureResponse::dropConnection(), SharingResult::unreachable, std::nullopt},
    };
    // A fresh Backend per case keeps one case's handler and recorded requests out of the next.
    for (const auto &c : cases) {
        Backend backend;
        backend.answer(c.response);
        // Braced initialization evaluates the three calls left to right, so they run as status,
        // start, stop.
        const SharingOutcome outcomes[] {
            runTask(backend.api.status()), runTask(backend.api.start("DE")), runTask(backend.api.stop())};
        for (const auto &outcome : outcomes) {
            EXPECT_EQ(outcome.result, c.result) << c.name;
            EXPECT_EQ(outcome.status, c.status) << c.name;
        }
    }
}

// Checks what is sent: one path for all three calls, the HTTP method choosing the action, the
// region as a JSON body only on POST, and the bearer token on every request.
TEST(SharingApi, ProviderRequests)
{
    Backend backend;
    backend.answer(FixtureResponse::text(204, ""));
    runTask(backend.api.status());
    runTask(backend.api.start("AT"));
    runTask(backend.api.stop());
    const auto &requests = backend.server.requests();
    ASSERT_EQ(requests.size(), 3);
    const std::pair<const char *, const char *> expected[] {
        {"GET", ""}, {"POST", R"({"region":"AT"})"}, {"DELETE", ""}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, expected[i].first);
        EXPECT_EQ(requests[i].path, "/v1/provider");
        EXPECT_EQ(requests[i].body, expected[i].second);
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-1");
    }
    // Only the POST carries a body, so only it is checked for the JSON content type.
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

// No token and an empty token both count as missing. Each call returns its failure value and no
// request reaches the server, even though the server would answer sharing.
TEST(SharingApi, WithoutTokenNothingIsSent)
{
    for (const std::optional<std::string> &token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Backend backend;
        backend.token = token;
        backend.answer(FixtureResponse::json(200, sharingBody));
        EXPECT_EQ(runTask(backend.api.status()).result, SharingResult::notRegistered);
        EXPECT_EQ(runTask(backend.api.start("DE")).result, SharingResult::notRegistered);
        EXPECT_EQ(runTask(backend.api.stop()).result, SharingResult::notRegistered);
        EXPECT_FALSE(runTask(backend.api.invites()).has_value());
        EXPECT_TRUE(runTask(backend.api.links()).empty());
        EXPECT_FALSE(runTask(backend.api.createInvite()).has_value());
        EXPECT_FALSE(runTask(backend.api.createLink()).has_value());
        EXPECT_FALSE(runTask(backend.api.revokeInvite("a")));
        EXPECT_FALSE(runTask(backend.api.revokeLink("a")));
        EXPECT_TRUE(backend.server.requests().empty());
    }
}

// Invalid elements are skipped rather than failing the list. An entry with no id, an empty id or a
// numeric id drops out while the others keep their order, and a mistyped label or flag falls back
// to empty or false.
TEST(SharingApi, InvitationLists)
{
    struct Case {
        const char *name;
        FixtureResponse response;
        std::optional<std::vector<Invite>> invites;
        std::vector<ShareLink> links;
    };
    const std::vector<Case> cases {
        {"elements accepted in order",
            FixtureResponse::json(200,
                R"({"invites":[{"id":"a","label":"Anna","redeemed":true},{"label":"no id"},{"id":""},
                    {"id":"b","label":3,"redeemed":"yes","revoked":true,"code":"KLV-1"}],
                    "links":[{"id":"l1","url":"https://x.example/#k","revoked":1},{"id":2},{"id":"l2","label":"Ben","revoked":true}]})"),
            std::vector<Invite> {{"a", "Anna", true, false, std::nullopt}, {"b", "", false, true, "KLV-1"}},
            {{"l1", "", false, "https://x.example/#k"}, {"l2", "Ben", true, std::nullopt}}},
        {"lists missing", FixtureResponse::json(200, R"({"x":1})"), std::vector<Invite> {}, {}},
        {"lists not lists", FixtureResponse::json(200, R"({"invites":{},"links":"l"})"), std::vector<Invite> {}, {}},
        {"204", FixtureResponse::text(204, ""), std::vector<Invite> {}, {}},
        {"not an object", FixtureResponse::json(200, "[]"), std::nullopt, {}},
        {"500", FixtureResponse::text(500, ""), std::nullopt, {}},
        {"dropped", FixtureResponse::dropConnection(), std::nullopt, {}},
    };
    // links returns an empty list wherever invites gives nothing, as in the non-object, 500 and
    // dropped cases.
    for (const auto &c : cases) {
        Backend backend;
        backend.answer(c.response);
        EXPECT_EQ(runTask(backend.api.invites()), c.invites) << c.name;
        EXPECT_EQ(runTask(backend.api.links()), c.links) << c.name;
    }
}

// One handler routes by method and path, or by raw target for the deletes. Anything else gets a
// 404, which revokeLink("gone") uses to check a failed withdraw.
TEST(SharingApi, CreateAndWithdraw)
{
    Backend backend;
    backend.server.setHandler([](const FixtureRequest &request) {
        if (request.method == "POST" && request.path == "/v1/provider/invites") {
            return FixtureResponse::json(201, R"({"id":"i-9","code":"KLV-AAAA-BBBB-CCCC"})");
        }
        if (request.method == "POST" && request.path == "/v1/provider/links") {
            return FixtureResponse::json(200, R"({"id":"","url":"https://e.example/x"})");
        }
        // The target is matched in percent-encoded form, so this checks that revokeInvite escapes
        // the '/' and the space in the id.
        if (request.target == "/v1/provider/invites/a%2Fb%20c") {
            return FixtureResponse::text(204, "");
        }
        if (request.target == "/v1/provider/links/l1") {
            return FixtureResponse::json(200, R"({"ok":true})");
        }
        if (request.target == "/v1/provider/links/l2") {
            return FixtureResponse::text(200, "withdrawn");
        }
        return FixtureResponse::text(404, "");
    });
    EXPECT_EQ(runTask(backend.api.createInvite()), (Invite {"i-9", "", false, false, "KLV-AAAA-BBBB-CCCC"}));
    // createInvite with no label still sends an empty label in the body.
    EXPECT_EQ(backend.server.requests().back().body, R"({"label":""})");
    EXPECT_FALSE(runTask(backend.api.createLink()).has_value()); // an empty id is not accepted
    EXPECT_TRUE(runTask(backend.api.revokeInvite("a/b c")));
    EXPECT_EQ(backend.server.requests().back().method, "DELETE");
    EXPECT_TRUE(runTask(backend.api.revokeLink("l1")));
    EXPECT_TRUE(runTask(backend.api.revokeLink("l2"))); // any body of a 2xx answer
    EXPECT_FALSE(runTask(backend.api.revokeLink("gone")));
    // Once every connection is dropped, a withdraw answers false and a create gives nothing.
    backend.answer(FixtureResponse::dropConnection());
    EXPECT_FALSE(runTask(backend.api.revokeInvite("a")));
    EXPECT_FALSE(runTask(backend.api.createInvite()).has_value());
}
