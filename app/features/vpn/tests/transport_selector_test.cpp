/*
 * Drives TransportSelector with table cases pinned to fixed epoch-millisecond times, and with a
 * manual clock. For each health table, last re-probe time and `now`, select and fallbackOrder must
 * agree on the chosen profile and on the full dial order. recordFailure and recordSuccess are
 * checked for the penalty schedule they write. The later tests feed those results back into select
 * so that penalties and stickiness run out as the clock moves. Health is kept per profile id in a
 * HealthTable, whose entries read {last success, consecutive failures, penalised until}.
 */
#include "features/vpn/domain/transport_selector.h"
#include "kelvra/testing/manual_clock.h"

#include <gtest/gtest.h>

using namespace kelvra::vpn;
using namespace std::chrono_literals;
using kelvra::testing::ManualClock;

namespace {

// One hour in milliseconds, 3,600,000. The six-hour re-probe interval, the twelve-hour sticky
// window and the one-day penalty cap in the expectations are all written as multiples of it.
constexpr std::int64_t hourMs = 60LL * 60 * 1000;

// The host is derived from the id, so "A" gives "A.example". The config holds one vless outbound,
// so every profile built here has a non-empty config. isPrivate is false unless asked for.
TransportProfile profile(const std::string &id, TransportKind kind, bool isPrivate = false)
{
    TransportProfile p;
    p.id = id;
    p.kind = kind;
    p.host = id + ".example";
    p.isPrivate = isPrivate;
    p.config = Json {{"outbounds", Json::array({Json {{"protocol", "vless"}}})}};
    return p;
}

// Reduces profiles to their ids in the same order, so a fallback order can be compared with a
// plain vector of strings.
std::vector<std::string> ids(const std::vector<TransportProfile> &profiles)
{
    std::vector<std::string> result;
    result.reserve(profiles.size());
    for (const auto &p : profiles) {
        result.push_back(p.id);
    }
    return result;
}

// Four public profiles, one per kind, plus one private profile. The cases show B's kind ranked
// ahead of A's, A's ahead of C's, and A's ahead of D's.
const TransportProfile wsA = profile("A", TransportKind::wsTlsCdn);
const TransportProfile realityB = profile("B", TransportKind::vlessReality);
const TransportProfile vmessC = profile("C", TransportKind::legacyVmessTcp);
const TransportProfile wgD = profile("D", TransportKind::obfuscatedWireGuard);
const TransportProfile privateP = profile("P", TransportKind::vlessReality, true);

} // namespace

TEST(TransportSelector, Selection)
{
    // Every stamp in the cases is an offset from this fixed wall time. Boundaries such as exactly
    // six or twelve hours therefore land on exact values.
    const std::int64_t now = 1'700'000'000'000;
    // One row per scenario. It holds the health table keyed by id, the optional last re-probe
    // time, the expected chosen id (nullopt when nothing can be chosen), the reason reported and
    // the complete fallback order.
    struct Case {
        const char *name;
        std::vector<TransportProfile> profiles;
        HealthTable health;
        // Nullopt means no re-probe has been recorded. The rows treat that as a re-probe being
        // due, as in the row where B is re-probed over a sticky A.
        std::optional<std::int64_t> lastReprobe;
        std::optional<std::string> expected;
        SelectionReason reason;
        std::vector<std::string> order;
    };
    // Worked boundaries: A succeeded 1 h ago and B has the better kind. With lastReprobe at now
    // minus 1 h, A stays sticky; at now minus 6 h the re-probe is due and B leads. A success
    // stamped 12 h ago no longer counts, a future stamp still does, and a zero stamp counts as no
    // success. In the all-penalised row, C's end at now + 1000 is the earliest, so C leads and the
    // rest follow by kind.
    const std::vector<Case> cases {
        {"best kind leads without health", {wsA, realityB}, {}, std::nullopt, "B", SelectionReason::priority,
            {"B", "A"}},
        {"equal kinds keep list order", {vmessC, profile("C2", TransportKind::legacyVmessTcp)}, {}, std::nullopt, "C",
            SelectionReason::priority, {"C", "C2"}},
        {"better kind re-probed over a sticky one", {wsA, realityB}, {{"A", {now - hourMs, 0, std::nullopt}}},
            std::nullopt, "B", SelectionReason::reprobe, {"B", "A"}},
        {"recent re-probe keeps the sticky one", {wsA, realityB}, {{"A", {now - hourMs, 0, std::nullopt}}},
            now - hourMs, "A", SelectionReason::sticky, {"A", "B"}},
        {"re-probe exactly six hours later is due", {wsA, realityB}, {{"A", {now - hourMs, 0, std::nullopt}}},
            now - 6 * hourMs, "B", SelectionReason::reprobe, {"B", "A"}},
        {"a success exactly twelve hours old is not sticky", {vmessC, wsA},
            {{"C", {now - 12 * hourMs, 0, std::nullopt}}}, now, "A", SelectionReason::priority, {"A", "C"}},
        {"sticky best kind needs no re-probe", {wsA, realityB}, {{"B", {now - hourMs, 0, std::nullopt}}}, std::nullopt,
            "B", SelectionReason::sticky, {"B", "A"}},
        {"latest success is sticky, future stamps count", {wsA, vmessC},
            {{"A", {now - hourMs, 0, std::nullopt}}, {"C", {now + hourMs, 0, std::nullopt}}}, now, "C",
            SelectionReason::sticky, {"C", "A"}},
        {"a zero stamp is no success", {vmessC, wsA}, {{"C", {0, 0, std::nullopt}}}, now, "A",
            SelectionReason::priority, {"A", "C"}},
        {"once-failed keeps its place", {realityB, wsA}, {{"B", {std::nullopt, 1, std::nullopt}}}, std::nullopt, "B",
            SelectionReason::priority, {"B", "A"}},
        {"penalised moves behind every unpenalised one", {realityB, wsA, vmessC},
            {{"B", {std::nullopt, 2, now + 15LL * 60 * 1000}}}, std::nullopt, "A", SelectionReason::priority,
            {"A", "C", "B"}},
        {"a sticky profile that failed once stays sticky", {wsA, vmessC}, {{"C", {now - hourMs, 1, std::nullopt}}}, now,
            "C", SelectionReason::sticky, {"C", "A"}},
        {"penalised sticky profile is not sticky", {wsA, vmessC}, {{"A", {now - hourMs, 2, now + 1}}}, now, "C",
            SelectionReason::priority, {"C", "A"}},
        {"penalty ended at now", {realityB, wsA}, {{"B", {std::nullopt, 2, now}}}, std::nullopt, "B",
            SelectionReason::priority, {"B", "A"}},
        {"all penalised: earliest end leads, rest by priority", {vmessC, wsA, realityB, wgD},
            {{"A", {std::nullopt, 3, now + 5000}}, {"B", {std::nullopt, 3, now + 9000}},
                {"C", {std::nullopt, 3, now + 1000}}, {"D", {std::nullopt, 3, now + 2000}}},
            std::nullopt, "C", SelectionReason::lastResort, {"C", "B", "A", "D"}},
        {"private profiles never take part", {privateP, wsA}, {}, std::nullopt, "A", SelectionReason::priority, {"A"}},
        {"only private profiles", {privateP}, {}, std::nullopt, std::nullopt, SelectionReason::none, {}},
        {"no profiles", {}, {}, std::nullopt, std::nullopt, SelectionReason::none, {}},
        {"health for unknown ids is ignored", {wsA}, {{"Z", {now, 0, std::nullopt}}}, std::nullopt, "A",
            SelectionReason::priority, {"A"}},
    };
    // select and fallbackOrder are called on a const instance, so one selector serves every row
    // with no setup between them.
    const TransportSelector selector;
    for (const auto &c : cases) {
        // Both calls get identical inputs. In every row the first entry of the order is the chosen
        // profile, and both come out empty when no public profile is left.
        const auto selection = selector.select(c.health, c.lastReprobe, now, c.profiles);
        EXPECT_EQ(selection.reason, c.reason) << c.name;
        // Maps the chosen profile to its id, or to nullopt when none was chosen, so the result
        // compares directly with the expected optional id.
        EXPECT_EQ(selection.profile ? std::optional(selection.profile->id) : std::nullopt, c.expected) << c.name;
        EXPECT_EQ(ids(selector.fallbackOrder(c.health, c.lastReprobe, now, c.profiles)), c.order) << c.name;
    }
}

TEST(TransportSelector, PenaltyDoublesUpToADay)
{
    const TransportSelector selector;
    // `now` never moves here, so each expected end is `now` plus the penalty for that failure
    // count.
    const std::int64_t now = 1'000'000;
    std::optional<TransportHealth> health;
    // One entry per failure count. The first failure brings no penalty and the second brings 15
    // minutes. The penalty then doubles through 30 min, 1 h, 2 h, 4 h, 8 h and 16 h. Doubling 16 h
    // would give 32 h, so from the ninth failure on it stays at the 24 h cap.
    const std::vector<std::optional<std::int64_t>> penalties {std::nullopt, 15 * 60'000LL, 30 * 60'000LL, hourMs,
        2 * hourMs, 4 * hourMs, 8 * hourMs, 16 * hourMs, 24 * hourMs, 24 * hourMs, 24 * hourMs};
    // Each pass feeds the previous result back in, starting from nullopt, so consecutiveFailures
    // climbs from 1 to 11.
    for (std::size_t failure = 0; failure < penalties.size(); ++failure) {
        health = selector.recordFailure(health, now);
        EXPECT_EQ(health->consecutiveFailures, static_cast<int>(failure + 1));
        const auto expected = penalties[failure] ? std::optional(now + *penalties[failure]) : std::nullopt;
        EXPECT_EQ(health->penalizedUntilEpochMs, expected) << "failure " << failure + 1;
    }
    // Far past the shift cap, the penalty stays a day.
    TransportHealth many {std::nullopt, 200, std::nullopt};
    // Doubling 15 minutes (900,000 ms) 199 times would be far beyond the range of a 64-bit count,
    // yet the expected end is still exactly `now` plus one day.
    EXPECT_EQ(selector.recordFailure(many, now).penalizedUntilEpochMs, now + 24 * hourMs);
    // A first failure keeps an earlier success and an earlier penalty.
    TransportHealth earlier {now - 5, 0, now + 7};
    EXPECT_EQ(selector.recordFailure(earlier, now), (TransportHealth {now - 5, 1, now + 7}));
    // A success keeps nothing from before: four failures and a pending penalty give way to {now,
    // 0, none}.
    EXPECT_EQ(
        selector.recordSuccess(TransportHealth {now - 5, 4, now + 7}, now), (TransportHealth {now, 0, std::nullopt}));
}

TEST(TransportSelector, PenaltyRunsOutWithTheClock)
{
    // The manual clock moves only when advance is called, so the 15-minute boundary can be hit to
    // the millisecond.
    ManualClock clock;
    const TransportSelector selector;
    HealthTable health;
    const std::vector<TransportProfile> profiles {realityB, wsA};
    // Two failures in a row. The first brings no penalty; the second brings a 15-minute one
    // counted from the current wall time.
    for (int i = 0; i < 2; ++i) {
        // The right-hand side, with its count check, runs first, so the first pass hands nullopt
        // to recordFailure; the entry for B is then written with the result.
        health["B"]
            = selector.recordFailure(health.count("B") ? std::optional(health["B"]) : std::nullopt, clock.wallMillis());
    }
    EXPECT_EQ(ids(selector.fallbackOrder(health, std::nullopt, clock.wallMillis(), profiles)),
        (std::vector<std::string> {"A", "B"}));
    // At 15 min minus 1 ms the penalty still runs and A leads. One more millisecond reaches the
    // penalty end, which no longer counts once it equals `now`, so B's better kind leads again.
    clock.advance(15min - 1ms);
    EXPECT_EQ(selector.select(health, std::nullopt, clock.wallMillis(), profiles).profile->id, "A");
    clock.advance(1ms);
    EXPECT_EQ(selector.select(health, std::nullopt, clock.wallMillis(), profiles).profile->id, "B");

    // Success on A: sticky for twelve hours, with B re-probed once every six.
    health["A"] = selector.recordSuccess(std::nullopt, clock.wallMillis());
    // B gets a default-constructed entry in place of its two failures, so A's fresh success and
    // the re-probe time decide what follows.
    health["B"] = TransportHealth {};
    std::optional<std::int64_t> lastReprobe = clock.wallMillis();
    clock.advance(6h - 1ms);
    EXPECT_EQ(selector.select(health, lastReprobe, clock.wallMillis(), profiles).reason, SelectionReason::sticky);
    clock.advance(1ms);
    // Exactly six hours after the last re-probe a new one is due, so B leads over the sticky A
    // with reason reprobe.
    EXPECT_EQ(selector.select(health, lastReprobe, clock.wallMillis(), profiles).reason, SelectionReason::reprobe);
    lastReprobe = clock.wallMillis();
    clock.advance(6h);
    // Now twelve hours have passed since A's success, so A is no longer sticky. The re-probe was
    // only 6 h ago, so plain priority decides.
    EXPECT_EQ(selector.select(health, lastReprobe, clock.wallMillis(), profiles).reason, SelectionReason::priority);
}

// The health a dial records, failure after failure, decides the order the next dial uses: one
// failure keeps a profile where it was, the second in a row moves it behind every unpenalised
// profile until its 15 minutes have run out.
TEST(TransportSelector, FailuresInARowMoveTheStickyProfileBackForFifteenMinutes)
{
    ManualClock clock;
    const TransportSelector selector;
    const std::vector<TransportProfile> profiles {vmessC, wsA, realityB};
    HealthTable health;
    // The re-probe time is fixed at the start, and the steps span under an hour, well short of
    // six. No re-probe is ever due, so a sticky C is never passed by re-probe.
    const std::optional<std::int64_t> recentReprobe = clock.wallMillis();
    // Records one dial outcome for an id, passing the prior entry when there is one, and writes
    // the new health back into the shared table.
    const auto record = [&](const std::string &id, bool success) {
        const auto old = health.count(id) ? std::optional(health[id]) : std::nullopt;
        health[id] = success ? selector.recordSuccess(old, clock.wallMillis())
                             : selector.recordFailure(old, clock.wallMillis());
    };
    // advance runs before the optional record, so each outcome is stamped at the step's new time.
    // A nullopt cSucceeded only moves the clock.
    struct Step {
        const char *name;
        std::chrono::milliseconds advance;
        std::optional<bool> cSucceeded;
        SelectionReason reason;
        std::vector<std::string> order;
    };
    // Trace: C succeeds at 1:00 and fails at 2:00, giving count 1 and no penalty. It fails again
    // at 2:06, so it is penalised until 17:06. At 17:06 it is sticky again, since its success at
    // 1:00 is well inside twelve hours. The third failure at 18:06 bars it until 48:06, and the
    // success at 48:06 clears both the count and the penalty. B comes before A whenever priority
    // decides.
    const std::vector<Step> steps {
        {"C worked and is sticky", 1min, true, SelectionReason::sticky, {"C", "B", "A"}},
        {"one failure keeps C sticky and first", 1min, false, SelectionReason::sticky, {"C", "B", "A"}},
        {"the second failure in a row moves C behind the rest", 6s, false, SelectionReason::priority, {"B", "A", "C"}},
        {"still behind just before the 15 minutes end", 15min - 1ms, std::nullopt, SelectionReason::priority,
            {"B", "A", "C"}},
        {"sticky again once the penalty ran out", 1ms, std::nullopt, SelectionReason::sticky, {"C", "B", "A"}},
        {"a third failure bars C for 30 minutes", 1min, false, SelectionReason::priority, {"B", "A", "C"}},
        {"still behind after 15 minutes", 15min, std::nullopt, SelectionReason::priority, {"B", "A", "C"}},
        {"a success ends the count and the penalty", 15min, true, SelectionReason::sticky, {"C", "B", "A"}},
        {"after that success, one failure again keeps C first", 1min, false, SelectionReason::sticky, {"C", "B", "A"}},
    };
    for (const auto &step : steps) {
        clock.advance(step.advance);
        if (step.cSucceeded) {
            record("C", *step.cSucceeded);
        }
        const auto now = clock.wallMillis();
        // select and fallbackOrder read the table at the same `now`, after the step's record.
        EXPECT_EQ(selector.select(health, recentReprobe, now, profiles).reason, step.reason) << step.name;
        EXPECT_EQ(ids(selector.fallbackOrder(health, recentReprobe, now, profiles)), step.order) << step.name;
    }
}
