// Every request of the control socket, sent by every kind of peer: the access-control table.

#include "kelvra/netext/wire.h"
#include "service_harness.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;

namespace {

// A kind of client the test connects as: the credentials its child process takes, and the outcome
// each privilege class should give it.
struct Peer {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool authorised; // may send authorised-peer requests
    // A root peer keeps the test process's own credentials; the child changes no ids.
    bool root;
    bool turnedAway = false; // its connections are closed before any request is read
};

// Outcomes the test assigns itself, recorded in place of a service error code.
constexpr int cannotConnect = -100;
constexpr int hungUp = -101; // the service closed the connection without an answer

// Sends every request as the given peer (in a child with those credentials) and returns the
// error code each got: 0 for success, cannotConnect when the socket refused the peer.
std::map<std::string, int> sendAll(const std::string &socketPath, const Peer &peer)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    // One child per peer, so dropping privileges leaves the test process untouched; the child
    // reports through the pipe as lines of request name and code.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // Order matters: the groups and the gid must change while the process is still root,
        // before setresuid gives up the right to change them.
        if (!peer.root
            && (::setgroups(peer.groups.size(), peer.groups.data()) != 0
                || ::setresgid(peer.gid, peer.gid, peer.gid) != 0 || ::setresuid(peer.uid, peer.uid, peer.uid) != 0)) {
            ::_exit(3);
        }
        std::ostringstream out;
        int id = 1;
        // A fresh connection for each request, so a refusal or hang-up on one cannot change the
        // next one's result.
        for (const auto &[name, privilege] : Service::requestTable()) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                out << name << " " << cannotConnect << "\n";
                continue;
            }
            FrameChannel channel(std::move(fd));
            if (!channel.send(nlohmann::json {{"id", id++}, {"request", name}})) {
                out << name << " " << hungUp << "\n";
                continue;
            }
            std::vector<Frame> frames;
            // Reads until a frame arrives, the wait times out, or the connection ends with nothing
            // read.
            while (frames.empty() && channel.waitReadable(stateWaitMs)) {
                if (channel.receive(frames) != FrameChannel::ReadResult::ok && frames.empty())
                    break;
            }
            // Frames without a reply field leave -1, and no frame at all counts as a hang-up.
            int code = frames.empty() ? hungUp : -1;
            for (const Frame &frame : frames) {
                if (frame.json.contains("reply")) {
                    // An error without a code also gives -1.
                    code = frame.json.contains("error") ? frame.json["error"].value("code", -1) : 0;
                }
            }
            out << name << " " << code << "\n";
        }
        const std::string text = out.str();
        [[maybe_unused]] auto n = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads until the child's end of the pipe closes, which happens when the child exits.
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    std::map<std::string, int> result;
    std::istringstream in(text);
    std::string name;
    int code;
    // The text is split on whitespace, so request names must not contain spaces.
    while (in >> name >> code)
        result[name] = code;
    return result;
}

TEST(AuthorisationTest, EveryRequestChecksItsPeer)
{
    KELVRA_REQUIRE_ROOT("runs clients as other users");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    ServiceHarness harness;
    const std::vector<Peer> peers {
        {"root", 0, 0, {}, true, true},
        {"member by supplementary group", 4243, 4243, {testGroup}, true, false},
        {"member by primary group", 4244, testGroup, {}, true, false},
        {"extension user in the group", testExtensionUid, testExtensionUid, {testGroup}, false, false, true},
        {"another user", 4245, 4245, {}, false, false},
    };
    for (const Peer &peer : peers) {
        const auto codes = sendAll(harness.socketPath().string(), peer);
        // Every request needs a result. A child that could not drop its privileges exits with 3
        // and empty output, so the test fails here.
        ASSERT_EQ(codes.size(), Service::requestTable().size()) << peer.name;
        for (const auto &[name, privilege] : Service::requestTable()) {
            const int code = codes.at(name);
            bool allowed = false;
            switch (privilege) {
            case Privilege::authorisedPeer:
                allowed = peer.authorised;
                break;
            case Privilege::rootOnly:
                allowed = peer.root;
                break;
            case Privilege::extensionOnly:
                // No peer in this table is the extension itself, and the extension user is turned
                // away entirely, so every peer is refused these requests.
                allowed = false;
                break;
            }
            // Turned-away peers connect but are closed without an answer, so only hungUp counts.
            if (peer.turnedAway) {
                EXPECT_EQ(code, hungUp) << peer.name << " got " << code << " for " << name;
            } else if (allowed) {
                EXPECT_NE(code, static_cast<int>(ServiceError::notAuthorised)) << peer.name << " was refused " << name;
                EXPECT_NE(code, cannotConnect) << peer.name << " could not connect for " << name;
            } else {
                // A refusal may come either as notAuthorised or as the socket refusing the
                // connection.
                EXPECT_TRUE(code == static_cast<int>(ServiceError::notAuthorised) || code == cannotConnect)
                    << peer.name << " got " << code << " for " << name;
            }
        }
    }
}

} // namespace
