/*
 * Asks the kernel, over a NETLINK_SOCK_DIAG socket, which uid owns an IPv4 TCP socket. It looks in
 * the IPv4 table first and then in the IPv6 table, where a dual-stack socket shows an IPv4 address
 * in its mapped form. lookUp sends one exact-match request and reads the reply that carries the
 * same sequence number. ownerOf asks for a connection by both of its ends and asks again while the
 * handshake is still settling; listenerAt asks for a listening socket bound to the address or to
 * the wildcard. The descriptor-taking helpers read the ends with getsockname and getpeername and
 * pass them on. All calls share the netlink socket, opened in the constructor and closed in the
 * destructor, and the sequence counter.
 */
#include "kelvra/system/socket_owners.h"

#include <cerrno>
#include <chrono>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace kelvra {
namespace {

// A connection whose last handshake packet is still on its way is looked up again this often.
constexpr int settleAttempts = 20;
// Up to 20 lookups, with a 1 ms pause after each settling answer, so ownerOf gives up on an
// unfinished handshake after about 20 ms of pauses.
constexpr std::chrono::milliseconds settlePause {1};
// A connection the listener's side still holds as a request (the kernel's TCP_NEW_SYN_RECV): the
// client's last handshake packet has not been taken in yet.
constexpr unsigned newSynReceivedState = 12;

// True for the states from a finished handshake until the socket closes. LISTEN, SYN_SENT,
// SYN_RECV, TIME_WAIT and CLOSE are among the states that give false, and lookUp answers unknown
// for them.
bool isWholeConnectedState(unsigned state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

// An IPv4 address as the diagnostics name it for a socket of the family: itself, or IPv4-mapped
// ("::ffff:a.b.c.d") for an IPv6 socket.
void putAddress(int family, in_addr_t address, __be32 (&into)[4])
{
    // For AF_INET only the first word is written and the other three keep the caller's zeros; only
    // that word is ever compared for this family.
    if (family == AF_INET) {
        into[0] = address;
        return;
    }
    into[0] = 0;
    into[1] = 0;
    into[2] = htonl(0xffff);
    into[3] = address;
}

bool isWildcard(int family, const __be32 (&found)[4])
{
    const int words = family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        if (found[i] != 0) {
            return false;
        }
    }
    return true;
}

// Compares against the form that putAddress builds, so for AF_INET6 only an IPv4-mapped address
// can match and a native IPv6 address never does.
bool sameAddress(int family, const __be32 (&found)[4], in_addr_t address)
{
    __be32 expected[4] {};
    putAddress(family, address, expected);
    const int words = family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        if (found[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// SOCK_CLOEXEC keeps the diagnostics socket from passing to programs started with exec.
TcpSocketOwners::TcpSocketOwners()
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
{
    // If the socket could not be made, socket_ stays negative and every lookUp answers unknown at
    // once. The one-second receive timeout bounds each wait for a reply; when it runs out, recv
    // fails and lookUp answers unknown.
    if (socket_ >= 0) {
        const timeval limit {1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
}

TcpSocketOwners::~TcpSocketOwners()
{
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

// Finds the owner of the socket at socketEnd whose peer is peerEnd. An unknown from the IPv4 table
// sends the same question to the IPv6 table. A settling answer pauses and starts again from the
// IPv4 table. After 20 settling answers in a row the result is nullopt.
std::optional<uid_t> TcpSocketOwners::ownerOf(const sockaddr_in &socketEnd, const sockaddr_in &peerEnd)
{
    for (int attempt = 0; attempt < settleAttempts; ++attempt) {
        uid_t owner = 0;
        Answer answer = lookUp(AF_INET, socketEnd, peerEnd, &owner);
        if (answer == Answer::unknown) {
            answer = lookUp(AF_INET6, socketEnd, peerEnd, &owner);
        }
        switch (answer) {
        case Answer::owner:
            return owner;
        case Answer::unknown:
            return std::nullopt;
        case Answer::settling:
            std::this_thread::sleep_for(settlePause);
            break;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> TcpSocketOwners::listenerOwnerOf(const sockaddr_in &address)
{
    const auto found = listenerAt(address);
    return found ? std::optional<uid_t>(found->owner) : std::nullopt;
}

// Tries the IPv4 table before the IPv6 one. It returns the first listener that a connection to the
// address would reach, with its owner and inode, or nullopt when neither table has one.
std::optional<TcpSocketOwners::Listener> TcpSocketOwners::listenerAt(const sockaddr_in &address)
{
    // A listening socket has no peer, so the request names peer port 0 and peer address 0.
    const sockaddr_in anyPeer {};
    Listener found;
    for (const int family : {AF_INET, AF_INET6}) {
        if (lookUp(family, address, anyPeer, &found.owner, true, &found.inode) == Answer::owner) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> TcpSocketOwners::listenerOwnerBehind(int connected)
{
    sockaddr_in remote {};
    socklen_t remoteLength = sizeof remote;
    if (::getpeername(connected, reinterpret_cast<sockaddr *>(&remote), &remoteLength) != 0
        || remote.sin_family != AF_INET) {
        return std::nullopt;
    }
    return listenerOwnerOf(remote);
}

// Succeeds only if both calls succeed and both ends are IPv4; on failure the outputs may already
// be partly written.
bool TcpSocketOwners::endsOf(int connected, sockaddr_in &local, sockaddr_in &remote)
{
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    return ::getsockname(connected, reinterpret_cast<sockaddr *>(&local), &localLength) == 0
        && ::getpeername(connected, reinterpret_cast<sockaddr *>(&remote), &remoteLength) == 0
        && local.sin_family == AF_INET && remote.sin_family == AF_INET;
}

std::optional<uid_t> TcpSocketOwners::peerOwnerOf(int connected)
{
    sockaddr_in local {};
    sockaddr_in remote {};
    if (!endsOf(connected, local, remote)) {
        return std::nullopt;
    }
    return ownerOf(remote, local);
}

// Sends one request naming a single socket, without the dump flag, so the kernel answers with one
// message about it or with an error. listener selects which check is made on the reply; inode,
// when given, receives the listener's inode.
TcpSocketOwners::Answer TcpSocketOwners::lookUp(
    int family, const sockaddr_in &socketEnd, const sockaddr_in &peerEnd, uid_t *owner, bool listener, ino_t *inode)
{
    if (socket_ < 0) {
        return Answer::unknown;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // Each request takes a fresh sequence number, so a reply left over from an earlier timed-out
    // request is recognised and skipped below.
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set so the kernel does not filter by state; the reply's state is judged
    // after it arrives.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = socketEnd.sin_port;
    message.request.id.idiag_dport = peerEnd.sin_port;
    putAddress(family, socketEnd.sin_addr.s_addr, message.request.id.idiag_src);
    putAddress(family, peerEnd.sin_addr.s_addr, message.request.id.idiag_dst);
    // With no cookie, the socket is matched by family, addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A zero nl_pid addresses the kernel.
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof message)) {
        return Answer::unknown;
    }
    // The buffer takes one reply per recv; the alignment makes the cast to nlmsghdr below valid.
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t got = ::recv(socket_, answer, sizeof answer, 0);
        // An interrupted wait is repeated; a timeout, any other error or an empty read answers
        // unknown.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Answer::unknown;
        }
        auto *header = reinterpret_cast<nlmsghdr *>(answer);
        // Rejects a reply whose header does not fit in the bytes received or whose stated length
        // goes beyond them.
        if (!NLMSG_OK(header, static_cast<unsigned>(got))) {
            return Answer::unknown;
        }
        if (header->nlmsg_seq != sequence_) {
            continue; // a late answer to an earlier question
        }
        // Only a SOCK_DIAG_BY_FAMILY message long enough to hold an inet_diag_msg is read further.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Answer::unknown; // NLMSG_ERROR: no such socket
        }
        const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
        if (listener) {
            // The listener a connection to the address reaches: bound to it or to every address.
            const bool reaches = found->idiag_family == family && found->idiag_state == TCP_LISTEN
                && found->id.idiag_sport == socketEnd.sin_port
                && (sameAddress(family, found->id.idiag_src, socketEnd.sin_addr.s_addr)
                    || isWildcard(family, found->id.idiag_src));
            // A socket that is not listening, or one bound to another address, answers unknown,
            // which lets listenerAt try the other family.
            if (!reaches) {
                return Answer::unknown;
            }
            *owner = found->idiag_uid;
            if (inode != nullptr) {
                *inode = found->idiag_inode;
            }
            return Answer::owner;
        }
        // The reply is checked against the family, both ports and both addresses asked for before
        // its owner is used.
        if (found->idiag_family != family || found->id.idiag_sport != socketEnd.sin_port
            || found->id.idiag_dport != peerEnd.sin_port
            || !sameAddress(family, found->id.idiag_src, socketEnd.sin_addr.s_addr)
            || !sameAddress(family, found->id.idiag_dst, peerEnd.sin_addr.s_addr)) {
            return Answer::unknown;
        }
        // The server side of a handshake still in progress: ownerOf pauses and asks again instead
        // of answering now.
        if (found->idiag_state == TCP_SYN_RECV || found->idiag_state == newSynReceivedState) {
            return Answer::settling;
        }
        if (!isWholeConnectedState(found->idiag_state)) {
            return Answer::unknown;
        }
        *owner = found->idiag_uid;
        return Answer::owner;
    }
}

} // namespace kelvra
