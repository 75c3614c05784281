/*
 * Exercises the profiles contract parser and ProfileService against a fake REST backend and
 * in-memory preferences. The contract test feeds raw text to ProfilesResponse::parse and compares
 * the surviving ids, counting a thrown parse as a rejection. The service tests cover registration,
 * which must happen once and whose token then goes with each profile fetch, and fetchProfiles,
 * which keeps the last good answer as its cache, falls back to it on failure and appends imported
 * servers after the backend's list. Tasks run through runTask, except where a gated backend holds
 * registration open to test two waiting callers.
 */
#include "core/preference_keys.h"
#include "features/vpn/data/profile_service.h"
#include "features/vpn/data/profiles_contract.h"
#include "kelvra/async/task.h"
#include "kelvra/system/preferences.h"
#include "kelvra/testing/run_task.h"
#include "tests/support/fake_backend.h"

#include <gtest/gtest.h>

using namespace kelvra::vpn;
using kelvra::testing::runTask;
using kelvra::vpn::RestRequest;
using kelvra::vpn::RestResponse;
using testing_support::bodyText;
using testing_support::emptyResponse;
using testing_support::FakeBackend;
using testing_support::header;
using testing_support::jsonResponse;
using testing_support::pathOf;
using testing_support::queryOf;
using testing_support::textResponse;

namespace {

// Wraps a profiles array in a full answer; extra replaces the leading members, so answer("[]",
// R"("version":2)") gives {"version":2,"issuedAt":...,"expiresAt":...,"profiles":[]} and
// R"("other":1)" leaves no version at all.
std::string answer(const std::string &profiles, const std::string &extra = R"("version":1)")
{
    return "{" + extra + R"(,"issuedAt":"2026-12-14T10:00:00Z","expiresAt":"2026-12-15T10:00:00.000+01:00","profiles":)"
        + profiles + "}";
}

// entryA fills every member; entryB has a null sni and region and sets private and label, for
// checking the optional members.
const std::string entryA
    = R"({"id":"fra-1","kind":"vlessReality","host":"fra.example","port":443,"sni":"www.example.com","region":"DE/Frankfurt","config":{"outbounds":[{"protocol":"vless","port":443}]}})";
const std::string entryB
    = R"({"id":"ams-2","kind":"wsTlsCdn","host":"ams.example","port":8443,"sni":null,"region":null,"private":true,"label":"Home","config":{"outbounds":[{"protocol":"vless"}]}})";

// An answer whose "update" member nests arrays `depth` levels deep.
std::string deepAnswer(const std::string &profiles, int depth)
{
    // Depth 3 puts "update":[[[]]] after the version.
    const auto levels = static_cast<std::size_t>(depth);
    return answer(profiles, R"("version":1,"update":)" + std::string(levels, '[') + std::string(levels, ']'));
}

std::vector<std::string> ids(const std::vector<TransportProfile> &profiles)
{
    std::vector<std::string> result;
    result.reserve(profiles.size());
    for (const auto &p : profiles) {
        result.push_back(p.id);
    }
    return result;
}

// Each test starts with a registration route answering 201 with token tok-123, so a 201 counts as
// a successful registration.
class ProfileServiceTest : public ::testing::Test {
protected:
    ProfileServiceTest()
    {
        backend.routes["/v1/devices"] = [](const RestRequest &) { return jsonResponse(201, R"({"token":"tok-123"})"); };
    }

    // The response is captured by value, so every fetch gets the same answer until the route
    // changes.
    void serveProfiles(RestResponse response)
    {
        backend.routes["/v1/vpn/profiles"] = [response](const RestRequest &) { return response; };
    }

    FakeBackend backend;
    kelvra::MemoryPreferences preferences;
    std::string timeZone = "Europe/Berlin";
    // Declared after backend, preferences and timeZone so those exist when the service is built;
    // the lambda returns the field's current value whenever it is called.
    ProfileService service {backend, preferences, [this] { return timeZone; }};
};

} // namespace

TEST(ProfilesContract, WholeAnswerChecks)
{
    struct Case {
        const char *name;
        std::string text;
        std::optional<std::vector<std::string>> ids; // nothing: the answer is rejected
    };
    // A fault in one entry (a kind in the wrong case, a config that is not an object) drops just
    // that entry; a wrongly typed or missing required member, a non-object element, a bad version
    // or time, or nesting 64 levels deep rejects the whole answer, while 63 levels still passes.
    // Times may omit seconds but not the time of day; 1.5 is accepted as version 1, the text "1"
    // is not.
    const std::vector<Case> cases {
        {"two entries", answer("[" + entryA + "," + entryB + "]"), std::vector<std::string> {"fra-1", "ams-2"}},
        {"version 1.5 counts as 1", answer("[" + entryA + "]", R"("version":1.5)"), std::vector<std::string> {"fra-1"}},
        {"version 2", answer("[" + entryA + "]", R"("version":2)"), std::nullopt},
        {"version missing", answer("[" + entryA + "]", R"("other":1)"), std::nullopt},
        {"version as text", answer("[" + entryA + "]", R"("version":"1")"), std::nullopt},
        {"profiles not a list", answer("{}"), std::nullopt},
        {"issuedAt not a date",
            R"({"version":1,"issuedAt":"yesterday","expiresAt":"2026-12-15T10:00:00Z","profiles":[]})", std::nullopt},
        {"expiresAt missing", R"({"version":1,"issuedAt":"2026-12-14T10:00:00Z","profiles":[]})", std::nullopt},
        {"issuedAt a date without a time",
            R"({"version":1,"issuedAt":"2026-12-14","expiresAt":"2026-12-15T10:00:00Z","profiles":[]})", std::nullopt},
        {"expiresAt a date without a time",
            R"({"version":1,"issuedAt":"2026-12-14T10:00:00Z","expiresAt":"2026-12-15","profiles":[]})", std::nullopt},
        {"times without seconds",
            R"({"version":1,"issuedAt":"2026-12-14T10:00Z","expiresAt":"2026-12-15T10:00+01:00","profiles":[]})",
            std::vector<std::string> {}},
        {"kind differing in case is dropped",
            answer("[" + std::string(R"({"id":"x","kind":"VlessReality","host":"h","port":1,"config":{}})") + ","
                + entryA + "]"),
            std::vector<std::string> {"fra-1"}},
        {"entry without config object is dropped",
            answer("[" + std::string(R"({"id":"x","kind":"wsTlsCdn","host":"h","port":1,"config":"{}"})") + "]"),
            std::vector<std::string> {}},
        {"sni as a number rejects all",
            answer(
                "[" + entryA + "," + R"({"id":"x","kind":"wsTlsCdn","host":"h","port":1,"sni":5,"config":{}})" + "]"),
            std::nullopt},
        {"missing port rejects all", answer(R"([{"id":"x","kind":"wsTlsCdn","host":"h","config":{}}])"), std::nullopt},
        {"missing host rejects all", answer(R"([{"id":"x","kind":"wsTlsCdn","port":1,"config":{}}])"), std::nullopt},
        {"private as text rejects all",
            answer(R"([{"id":"x","kind":"wsTlsCdn","host":"h","port":1,"private":"yes","config":{}}])"), std::nullopt},
        {"element not an object rejects all", answer("[" + entryA + ",3]"), std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"nested to the limit", deepAnswer("[" + entryA + "]", 63), std::vector<std::string> {"fra-1"}},
        {"nested one level beyond", deepAnswer("[" + entryA + "]", 64), std::nullopt},
        {"nested 100000 levels deep", deepAnswer("[" + entryA + "]", 100'000), std::nullopt},
    };
    // Any exception from parsing or conversion leaves got empty, which is how a rejected answer is
    // expected to look.
    for (const auto &c : cases) {
        std::optional<std::vector<std::string>> got;
        try {
            got = ids(ProfilesResponse::parse(c.text).transportProfiles());
        } catch (const std::exception &) {
        }
        EXPECT_EQ(got, c.ids) << c.name;
    }
    // A version 2 answer throws UnsupportedContractVersion specifically, with the version in its
    // message.
    try {
        ProfilesResponse::parse(answer("[]", R"("version":2)"));
        FAIL();
    } catch (const UnsupportedContractVersion &error) {
        EXPECT_STREQ(error.what(), "UnsupportedContractVersion(2): update the app to connect");
    }
    // entryB's optional members come through: private and label are set and a null sni gives an
    // empty optional; toString is the id followed by the kind in parentheses.
    const auto parsed = ProfilesResponse::parse(answer("[" + entryB + "]")).profiles.at(0).profile;
    EXPECT_TRUE(parsed.isPrivate);
    EXPECT_EQ(parsed.label, "Home");
    EXPECT_FALSE(parsed.sni);
    EXPECT_EQ(parsed.toString(), "ams-2(wsTlsCdn)");
}

TEST_F(ProfileServiceTest, RegistersOnceAndSendsTheTokenWithTheFetch)
{
    serveProfiles(jsonResponse(200, answer("[" + entryA + "]")));
    // The second fetch reuses the stored token, so /v1/devices is hit once and the token ends up
    // both in preferences and in service.token().
    EXPECT_EQ(ids(runTask(service.fetchProfiles())), std::vector<std::string> {"fra-1"});
    EXPECT_EQ(ids(runTask(service.fetchProfiles())), std::vector<std::string> {"fra-1"});
    EXPECT_EQ(backend.count("/v1/devices"), 1u);
    EXPECT_EQ(preferences.getString(kelvra::app::preference_keys::deviceToken), "tok-123");
    EXPECT_EQ(service.token(), "tok-123");

    // requests[0] is the registration; the header helper reports a missing header as "<absent>",
    // so registration goes out without authorization but with a JSON body.
    const auto &registration = backend.requests[0];
    EXPECT_EQ(registration.method, "POST");
    EXPECT_EQ(header(registration, "Authorization"), "<absent>");
    EXPECT_EQ(header(registration, "Content-Type"), "application/json");
    EXPECT_EQ(bodyText(registration), R"({"platform":"macos","model":"morvane"})");

    const auto &fetch = backend.requests[1];
    EXPECT_EQ(fetch.method, "GET");
    EXPECT_EQ(header(fetch, "Authorization"), "Bearer tok-123");
    // The query carries tz, from the fixture's time-zone callback, followed by p, in that order.
    EXPECT_EQ(
        queryOf(fetch), (std::vector<std::pair<std::string, std::string>> {{"tz", "Europe/Berlin"}, {"p", "macos"}}));
}

TEST_F(ProfileServiceTest, RegistrationOutcomes)
{
    struct Case {
        const char *name;
        std::function<RestResponse()> response;
        std::optional<std::string> token;
    };
    // The token is read from a JSON or a text body alike; an empty, missing or non-text token, a
    // non-object or absent body, a non-2xx status and a thrown transport error all give no token.
    const std::vector<Case> cases {
        {"token as decoded JSON", [] { return jsonResponse(200, R"({"token":"t1"})"); }, "t1"},
        {"token in a text body", [] { return textResponse(200, R"({"token":"t2"})"); }, "t2"},
        {"empty token", [] { return jsonResponse(200, R"({"token":""})"); }, std::nullopt},
        {"token missing", [] { return jsonResponse(200, R"({})"); }, std::nullopt},
        {"token not text", [] { return jsonResponse(200, R"({"token":12})"); }, std::nullopt},
        {"body not an object", [] { return jsonResponse(200, R"(["t"])"); }, std::nullopt},
        {"no body", [] { return emptyResponse(200); }, std::nullopt},
        {"refused", [] { return textResponse(403, R"({"token":"t3"})"); }, std::nullopt},
        {"transport failure", []() -> RestResponse { throw std::runtime_error("tls"); }, std::nullopt},
    };
    for (const auto &c : cases) {
        kelvra::MemoryPreferences prefs;
        prefs.setString(kelvra::app::preference_keys::deviceToken, ""); // an empty stored token counts as none
        FakeBackend fake;
        fake.routes["/v1/devices"] = [&c](const RestRequest &) { return c.response(); };
        ProfileService fresh(fake, prefs, [] { return std::string(); });
        EXPECT_EQ(runTask(fresh.ensureRegistered()), c.token) << c.name;
        // Exactly one request per case: a failure is not retried inside ensureRegistered.
        EXPECT_EQ(fake.count("/v1/devices"), 1u) << c.name;
        // A failure must leave the stored token as the empty string instead of writing anything
        // else.
        EXPECT_EQ(prefs.getString(kelvra::app::preference_keys::deviceToken), c.token ? *c.token : std::string())
            << c.name;
    }
}

TEST_F(ProfileServiceTest, ConcurrentCallersShareOneRegistration)
{
    // The registration answers only when the test opens the gate.
    auto gate = kelvra::async::detail::Latch<int>::create();
    // Any path other than /v1/devices throws, so only registration can answer here; registrations
    // counts the requests that reached the gate.
    struct GatedBackend final : RestClient {
        std::shared_ptr<kelvra::async::detail::Latch<int>> gate;
        int registrations = 0;
        QCoro::Task<RestResponse> send(RestRequest request) override
        {
            if (pathOf(request) == "/v1/devices") {
                ++registrations;
                co_await gate->wait();
                co_return jsonResponse(200, R"({"token":"shared"})");
            }
            throw std::runtime_error("unreachable");
        }
    } gated;
    gated.gate = gate;
    ProfileService shared(gated, preferences, [] { return std::string(); });

    std::vector<std::optional<std::string>> tokens;
    auto caller = [](ProfileService *s, std::vector<std::optional<std::string>> *out) -> QCoro::Task<> {
        out->push_back(co_await s->ensureRegistered());
    };
    // Both callers start and run until they wait on the gated registration, so no token has
    // arrived yet.
    auto first = caller(&shared, &tokens);
    auto second = caller(&shared, &tokens);
    EXPECT_TRUE(tokens.empty());
    // Resolving the gate finishes the single registration and resumes both callers, so only one
    // request was made and both receive "shared".
    gate->resolve(1);
    EXPECT_EQ(gated.registrations, 1);
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>> {"shared", "shared"}));
}

TEST_F(ProfileServiceTest, CacheFallback)
{
    // The first answer carries an update member and is served as text; the whole body is cached
    // verbatim and its update published through updateJson.
    const std::string firstAnswer = answer("[" + entryA + "]", R"("version":1,"update":{"latest":41})");
    serveProfiles(textResponse(200, firstAnswer));
    runTask(service.fetchProfiles());
    EXPECT_EQ(preferences.getString(kelvra::app::preference_keys::profilesCache), firstAnswer);
    EXPECT_EQ(service.updateJson().value(), Json::parse(R"({"latest":41})"));

    struct Case {
        const char *name;
        std::function<RestResponse(const RestRequest &)> route;
    };
    const std::vector<Case> cases {
        {"server error", [](const RestRequest &) { return textResponse(500, "oops"); }},
        {"success without body", [](const RestRequest &) { return emptyResponse(204); }},
        {"undecodable body", [](const RestRequest &) { return textResponse(200, "<html>"); }},
        {"unsupported version", [](const RestRequest &) { return jsonResponse(200, answer("[]", R"("version":2)")); }},
        {"contract violation",
            [](const RestRequest &) {
                return jsonResponse(200, answer(R"([{"id":"x","kind":"wsTlsCdn","host":"h","config":{}}])"));
            }},
        {"unreachable", [](const RestRequest &) -> RestResponse { throw std::runtime_error("refused"); }},
        {"nested 100000 levels deep",
            [](const RestRequest &) { return textResponse(200, deepAnswer("[" + entryB + "]", 100'000)); }},
    };
    // After each failure the cached fra-1 list comes back, and neither the cache nor the published
    // update changes.
    for (const auto &c : cases) {
        backend.routes["/v1/vpn/profiles"] = c.route;
        EXPECT_EQ(ids(runTask(service.fetchProfiles())), std::vector<std::string> {"fra-1"}) << c.name;
        EXPECT_EQ(preferences.getString(kelvra::app::preference_keys::profilesCache), firstAnswer) << c.name;
        EXPECT_EQ(service.updateJson().value(), Json::parse(R"({"latest":41})")) << c.name;
    }

    // An empty live list is returned as it is, keeps the cache and still publishes its update.
    std::vector<std::optional<Json>> published;
    // Registered now, the listener receives only values published afterwards, so the earlier
    // update does not appear in it.
    service.updateJson().listen([&](const std::optional<Json> &value) { published.push_back(value); });
    serveProfiles(jsonResponse(200, answer("[]", R"("version":1,"update":{"latest":42})")));
    // A valid but empty answer counts as success, so the cache is not used in its place, yet the
    // cache is not overwritten by it either.
    EXPECT_TRUE(runTask(service.fetchProfiles()).empty());
    EXPECT_EQ(preferences.getString(kelvra::app::preference_keys::profilesCache), firstAnswer);
    EXPECT_EQ(published, (std::vector<std::optional<Json>> {Json::parse(R"({"latest":42})")}));

    // A cache that no longer passes the contract gives nothing.
    preferences.setString(kelvra::app::preference_keys::profilesCache,
        R"({"version":1,"issuedAt":"soon","expiresAt":"2026-12-15T10:00:00Z","profiles":[)" + entryA + "]}");
    // With the profiles route removed, the fetch falls back to a cached answer whose issuedAt
    // fails the contract, so the list is empty; the over-deep cache that follows gives the same
    // result.
    backend.routes.erase("/v1/vpn/profiles");
    EXPECT_TRUE(runTask(service.fetchProfiles()).empty());
    preferences.setString(kelvra::app::preference_keys::profilesCache, deepAnswer("[" + entryA + "]", 100'000));
    EXPECT_TRUE(runTask(service.fetchProfiles()).empty());
}

TEST_F(ProfileServiceTest, UnreachableFirstRunGivesOnlyImportedServers)
{
    // With every route gone neither registration nor fetch succeeds; the only profile is the
    // imported link, whose id is built from its host and port, and no token is kept.
    backend.routes.clear();
    service.importedServers().add("vless://3f5b1c2e@own.example:443?security=reality&pbk=K#Mine");
    const auto profiles = runTask(service.fetchProfiles());
    EXPECT_EQ(ids(profiles), std::vector<std::string> {"link-own.example-443"});
    EXPECT_FALSE(service.token());

    // Once the backend answers, imported servers follow the backend's list.
    backend.routes["/v1/devices"] = [](const RestRequest &) { return jsonResponse(200, R"({"token":"t"})"); };
    // Backend profiles come first in the order sent (ams-2 before fra-1), followed by the imported
    // link.
    serveProfiles(jsonResponse(200, answer("[" + entryB + "," + entryA + "]")));
    EXPECT_EQ(
        ids(runTask(service.fetchProfiles())), (std::vector<std::string> {"ams-2", "fra-1", "link-own.example-443"}));
}
