/*
 * Checks the home screen's pure text and choice functions with table-driven gtest cases. Each test
 * lays out an array of inputs beside the words, body, flag or flag states it expects, loops over
 * it and tags failures with the phase or case name. Inputs are plain HomeConnection and
 * TransportProfile values, so no controller, clock or QML takes part. The tables pin down which
 * element wins when a tap is held, a hold or ad step is running, or a failure reason is set.
 */
#include "features/vpn/domain/failure_reasons.h"
#include "features/vpn/presentation/home_texts.h"
#include "kelvra/deployment_settings.h"

#include <gtest/gtest.h>

namespace kelvra::vpn::home {
namespace {

// Builds a profile with only id and region set; passing std::nullopt as region exercises the
// fallback to the id.
TransportProfile profileIn(std::optional<std::string> region, std::string id = "p1")
{
    TransportProfile profile;
    profile.id = std::move(id);
    profile.region = std::move(region);
    return profile;
}

TEST(HomeWords, EachPhaseAndTheTapsHold)
{
    struct Case {
        HomePhase phase;
        bool holding;
        const char *label;
        const char *pill;
        bool busy;
    };
    // holding stands for a tap in progress: it turns disconnected, failed and even connected into
    // the connecting words, while awaitingPermission keeps its own words either way; busy is false
    // only for the idle disconnected row.
    const Case cases[] = {
        {HomePhase::disconnected, false, "Connect", "Not connected", false},
        {HomePhase::disconnected, true, "Connecting", "Setting up", true},
        {HomePhase::failed, true, "Connecting", "Setting up", true},
        {HomePhase::awaitingPermission, false, "Allow Kelvra", "Waiting for permission", true},
        {HomePhase::awaitingPermission, true, "Allow Kelvra", "Waiting for permission", true},
        {HomePhase::connecting, false, "Connecting", "Setting up", true},
        {HomePhase::disconnecting, false, "Disconnecting", "Closing the tunnel", true},
        {HomePhase::connected, true, "Connecting", "Setting up", true},
    };
    for (const Case &c : cases) {
        const IdleWords words = idleWords(c.phase, c.holding);
        EXPECT_EQ(words.controlLabel, c.label) << static_cast<int>(c.phase) << c.holding;
        EXPECT_EQ(words.pill, c.pill);
        EXPECT_EQ(words.busy, c.busy);
    }
    EXPECT_EQ(idleWords(HomePhase::disconnected, false).secondLine, "");
    EXPECT_EQ(idleWords(HomePhase::disconnected, false).explanation, "Your traffic is leaving this device as usual.");
}

// A tunnel that went down by itself is told until the next tap: as a lost connection when traffic
// stopped crossing it, and without a cause when nobody here knows why it was closed.
TEST(HomeWords, ATunnelThatWentDownByItselfIsToldSo)
{
    struct Case {
        const char *failureReason;
        TunnelEnd end;
        QString pill;
        QString explanation;
    };
    // Each failure reason maps to a TunnelEnd through tunnelEndOf; that end only changes the
    // disconnected, not-held words, since a held tap or the connecting phase still reads "Setting
    // up".
    const Case cases[] = {
        {"connectionLost", TunnelEnd::trafficStopped, "Connection lost",
            "The tunnel stopped carrying traffic and was closed. Your traffic is leaving this device as usual."},
        {"tunnelClosed", TunnelEnd::closed, "Tunnel closed",
            "The tunnel was closed. Your traffic is leaving this device as usual."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failureReason);
        HomeConnection down;
        down.failureReason = c.failureReason;
        ASSERT_EQ(tunnelEndOf(down), c.end);
        const IdleWords words = idleWords(HomePhase::disconnected, false, tunnelEndOf(down));
        EXPECT_EQ(words.controlLabel, "Connect");
        EXPECT_EQ(words.pill, c.pill);
        EXPECT_EQ(words.explanation, c.explanation);
        EXPECT_FALSE(words.busy);
        EXPECT_EQ(idleWords(HomePhase::disconnected, true, c.end).pill, "Setting up");
        EXPECT_EQ(idleWords(HomePhase::connecting, false, c.end).pill, "Setting up");
    }
    EXPECT_EQ(tunnelEndOf(HomeConnection {}), TunnelEnd::none);
}

// "No access" names the group the service's socket really has: its name when it has a plain one,
// else its number (with no adduser command, which could not take a number); the compiled-in group
// only until the socket has been read.
TEST(HomeWords, NoAccessNamesTheGroupTheSocketHas)
{
    struct Case {
        const char *what;
        std::optional<ServiceGroup> group;
        std::string says;
        std::string neverSays;
    };
    // The compiled-in group name, which should appear only in the row where the socket has not
    // been read yet.
    const std::string builtIn(deployment::netextGroup);
    // Each row names text that must appear and text that must not: before the read the built-in
    // group and never the number; with a name the adduser command and not the built-in group;
    // without a name the number, where gid 0 is still shown as a group rather than treated as
    // missing.
    const Case cases[] = {
        {"not read yet", std::nullopt, "group " + builtIn + " may use", "4321"},
        {"a named group", ServiceGroup {QStringLiteral("kelvra-users"), 4321},
            "Add yourself with \"sudo adduser $USER kelvra-users\"", builtIn},
        {"a group with no name", ServiceGroup {std::nullopt, 4321}, "Only members of group 4321 may use", builtIn},
        {"a group with no name, gid 0", ServiceGroup {std::nullopt, 0}, "Only members of group 0 may use", builtIn},
    };
    for (const Case &c : cases) {
        const auto words = tunnelServiceWords(std::string(failure_reason::tunnelServiceAccessDenied), c.group);
        ASSERT_TRUE(words) << c.what;
        EXPECT_EQ(words->pill, "No access to the tunnel service") << c.what;
        EXPECT_TRUE(words->explanation.contains(QString::fromStdString(c.says)))
            << c.what << ": " << words->explanation.toStdString();
        EXPECT_FALSE(words->explanation.contains(QString::fromStdString(c.neverSays)))
            << c.what << ": " << words->explanation.toStdString();
        EXPECT_EQ(words->action, "Show me how") << c.what;
    }
    const auto unnamed
        = tunnelServiceWords(std::string(failure_reason::tunnelServiceAccessDenied), ServiceGroup {std::nullopt, 4321});
    EXPECT_FALSE(unnamed->explanation.contains(QStringLiteral("sudo adduser"))) << unnamed->explanation.toStdString();
}

TEST(HomeBody, ChosenByPhaseHoldAndAdStep)
{
    struct Case {
        HomePhase phase;
        std::optional<std::string> reason;
        bool holdRuns;
        bool adPending;
        Body body;
    };
    // The approval body appears only for a failed phase with reason extensionNeedsApproval; any
    // other or no reason gives the failed body. connected shows its own body only when no hold
    // runs and no ad is pending, otherwise the idle body stays.
    const Case cases[] = {
        {HomePhase::failed, "extensionNeedsApproval", false, false, Body::approval},
        {HomePhase::failed, "dialFailed", false, false, Body::failed},
        {HomePhase::failed, std::nullopt, false, false, Body::failed},
        {HomePhase::connected, std::nullopt, false, false, Body::connected},
        {HomePhase::connected, std::nullopt, true, false, Body::idle},
        {HomePhase::connected, std::nullopt, false, true, Body::idle},
        {HomePhase::connecting, std::nullopt, false, false, Body::idle},
        {HomePhase::disconnected, std::nullopt, false, false, Body::idle},
    };
    for (const Case &c : cases) {
        HomeConnection connection;
        connection.phase = c.phase;
        connection.failureReason = c.reason;
        EXPECT_EQ(bodyFor(connection, c.holdRuns, c.adPending), c.body) << static_cast<int>(c.phase);
    }
}

TEST(HomeConnectingScreen, ShownByPhase)
{
    struct Case {
        HomePhase phase;
        bool holding;
        bool holdRuns;
        bool adPending;
        bool shown;
    };
    // Arguments are phase, holding, holdRuns, adPending. The screen shows while connecting, while
    // a tap is held in disconnected, and after connected while a hold or ad step still runs;
    // failed removes it even with all three flags set, and awaitingPermission, a held tap in
    // connected, or a running hold in disconnected do not show it.
    const Case cases[] = {
        {HomePhase::failed, true, true, true, false}, // a refused connect removes it at once
        {HomePhase::connecting, false, false, false, true},
        {HomePhase::connected, false, true, false, true}, // quick success waits out the hold
        {HomePhase::connected, false, false, true, true}, // the ad step keeps it
        {HomePhase::connected, true, false, false, false},
        {HomePhase::disconnected, true, false, false, true},
        {HomePhase::awaitingPermission, false, false, false, false},
        {HomePhase::disconnected, false, true, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(connectingScreenShown(c.phase, c.holding, c.holdRuns, c.adPending), c.shown)
            << static_cast<int>(c.phase);
    }
}

TEST(HomeLocation, LabelAndFlagFromTheRegion)
{
    struct Case {
        std::optional<TransportProfile> profile;
        const char *label;
        QString flag;
    };
    // The label is what follows the first slash, later slashes kept ("New York/East"); a region
    // without a slash is used whole; a missing or empty region falls back to the id, and no
    // profile gives "Automatic". The flag-giving rows all have two ASCII letters before the slash,
    // trimmed and in either case; longer names, a digit or non-ASCII letters give an empty flag.
    const Case cases[] = {
        {std::nullopt, "Automatic", ""},
        {profileIn("NL/Amsterdam"), "Amsterdam", QString::fromUtf8("\U0001F1F3\U0001F1F1")},
        {profileIn(" de /Frankfurt"), "Frankfurt", QString::fromUtf8("\U0001F1E9\U0001F1EA")},
        {profileIn("Netherlands/Amsterdam"), "Amsterdam", ""},
        {profileIn("Tokyo"), "Tokyo", ""},
        {profileIn("N1/City"), "City", ""},
        {profileIn(std::nullopt, "srv-7"), "srv-7", ""},
        {profileIn("", "srv-8"), "srv-8", ""},
        {profileIn("US/New York/East"), "New York/East", QString::fromUtf8("\U0001F1FA\U0001F1F8")},
        {profileIn("\u00c9U/Paris"), "Paris", ""},
        {profileIn("\u65e5\u672c/Tokyo"), "Tokyo", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(locationLabel(c.profile), c.label);
        EXPECT_EQ(flagFor(c.profile), c.flag) << c.label;
    }
}

TEST(HomeLocation, CurrentProfilePrefersTheRunningOne)
{
    // With nothing running and nothing selected there is no profile; a selection is looked up by
    // id in the list and an unknown id gives none; a running profile wins over the selection even
    // though its id "c" is not in the list.
    const std::vector<TransportProfile> list {profileIn("DE/Berlin", "a"), profileIn("FR/Paris", "b")};
    HomeConnection connection;
    EXPECT_FALSE(currentProfile(connection, std::nullopt, list));
    EXPECT_EQ(currentProfile(connection, "b", list)->id, "b");
    EXPECT_FALSE(currentProfile(connection, "gone", list));
    connection.profile = profileIn("NL/Amsterdam", "c");
    EXPECT_EQ(currentProfile(connection, "b", list)->id, "c");
}

TEST(HomeClock, HoursMinutesSeconds)
{
    using std::chrono::milliseconds;
    // Milliseconds are truncated to whole seconds (999 gives zero), hours do not wrap at 24
    // (360,000,000 ms is 100 h) and a negative uptime shows as zero.
    const std::pair<milliseconds, const char *> cases[] = {
        {milliseconds(0), "00:00:00"},
        {milliseconds(999), "00:00:00"},
        {milliseconds(61'000), "00:01:01"},
        {milliseconds(3'599'000), "00:59:59"},
        {milliseconds(360'000'000), "100:00:00"},
        {milliseconds(-5'000), "00:00:00"},
    };
    for (const auto &[uptime, text] : cases) {
        EXPECT_EQ(clockText(uptime), text);
    }
}

TEST(HomeSpeeds, Units)
{
    // Units step by 1000: 48,400 B/s is 48.4 kB, shown as 48 kB/s (dividing by 1024 would give
    // 47), and 1,250,000 is 1.25 MB, shown with one decimal as 1.3 MB/s; no speed gives empty
    // text.
    EXPECT_EQ(speedText(std::nullopt), "");
    EXPECT_EQ(speedText(512.0), "512 B/s");
    EXPECT_EQ(speedText(48'400.0), "48 kB/s");
    EXPECT_EQ(speedText(1'250'000.0), "1.3 MB/s");
}

TEST(HomeConnectingStages, RouteAndRegionNamed)
{
    // Five stages; stage 1 names the route for the profile's kind and stage 2 the region string as
    // stored, not the shortened label. Without a profile both fall back to generic text.
    TransportProfile profile = profileIn("DE/Frankfurt");
    profile.kind = TransportKind::wsTlsCdn;
    const auto stages = connectingStages(profile);
    ASSERT_EQ(stages.size(), 5U);
    EXPECT_EQ(stages[0].pill, "Choosing a route");
    EXPECT_EQ(stages[1].pill, "Opening the Via CDN route");
    EXPECT_EQ(stages[2].pill, "Handing over to DE/Frankfurt");
    EXPECT_EQ(stages[4].pill, "Almost ready");

    const auto without = connectingStages(std::nullopt);
    EXPECT_EQ(without[1].pill, "Opening the tunnel");
    EXPECT_EQ(without[1].explanation, "Exchanging keys with the server before anything is sent.");
    EXPECT_EQ(without[2].pill, "Handing over to the server");
}

} // namespace
} // namespace kelvra::vpn::home
