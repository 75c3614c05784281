/*
 * Accepts local connections on a loopback TCP or unix listener, closes those whose peer socket is
 * not the owner's, and relays the rest to one upstream from a single epoll thread. Each admitted
 * client becomes a Connection keyed by id; epoll events only set its sides' readable/writable
 * flags, and serve() then drives its stage machine: the client's SOCKS greeting (SOCKS upstream
 * only), finishing the upstream connect and checking its owner, the upstream handshake, then
 * two-way relay through two RelayBuffers. A connection that still has work after transfersPerTurn
 * steps is queued and resumed after the current batch of events. A connection that has not reached
 * relay by its handshake deadline is closed. The factories check the upstream, make the listener
 * and prepare the Loop before the front's thread runs it, and the destructor stops and joins that
 * thread before the Loop closes every socket.
 */
#include "owner_only_front.h"

#include "front_handshakes.h"
#include "loopback_peer.h"
#include "port_holder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace morvane_vless_linux {
namespace hs = front_handshakes;

namespace {

using Clock = std::chrono::steady_clock;

// Each direction of a connection holds at most this many bytes (64 KiB).
constexpr std::size_t relayBufferSize = 64 * 1024;
// The listener is watched level-triggered, so connections still pending after this many accepts
// are reported again by the next epoll_wait.
constexpr int acceptsPerTurn = 64;
constexpr int transfersPerTurn = 32; // a busy connection yields to the others after this many chunks

// Bytes on their way from one socket to the other: read in at the end, written out from the start.
class RelayBuffer {
public:
    // The storage is allocated once per buffer, so each Connection with its two buffers carries
    // 128 KiB.
    RelayBuffer()
        : bytes_(new char[relayBufferSize])
    {
    }
    bool empty() const { return begin_ == end_; }
    // Full only when the data spans the whole array from index 0; free space before begin_ is not
    // counted, because fillFrom compacts first.
    bool full() const { return begin_ == 0 && end_ == relayBufferSize; }
    std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }

    // >0 bytes read, 0 at the end of the stream, <0 with errno set.
    ssize_t fillFrom(int socket)
    {
        // Callers must check full() first: a zero-length recv returns 0, which would be read as
        // the end of the stream.
        compact();
        ssize_t got;
        do {
            // A signal interrupting recv is retried, so EINTR never reaches the caller.
            got = ::recv(socket, bytes_.get() + end_, relayBufferSize - end_, 0);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
        }
        return got;
    }
    // >0 bytes written, <0 with errno set.
    ssize_t drainTo(int socket)
    {
        ssize_t sent;
        do {
            // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            sent = ::send(socket, bytes_.get() + begin_, end_ - begin_, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent > 0) {
            consume(static_cast<std::size_t>(sent));
        }
        return sent;
    }
    void consume(std::size_t count)
    {
        begin_ += count;
        // Once drained, both indices return to 0, so the next fill starts at the front without a
        // memmove.
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }
    // Handshake bytes; they always fit an emptied buffer.
    void append(std::string_view text)
    {
        // The text goes after end_; compact only moves data when end_ has reached the end of the
        // array.
        compact();
        std::memcpy(bytes_.get() + end_, text.data(), text.size());
        end_ += text.size();
    }
    void prepend(std::string_view text)
    {
        // The pending bytes are copied out, and the text is written ahead of them. For example,
        // the 2-byte greetingAccepted goes before whatever the upstream sent after its sign-in
        // answer.
        const std::string rest(data());
        begin_ = end_ = 0;
        append(text);
        append(rest);
    }

private:
    void compact()
    {
        // Example: with begin_ 1000 and end_ 65536, 64536 bytes move to index 0 and end_ becomes
        // 64536, which leaves 1000 free bytes.
        if (begin_ > 0 && end_ == relayBufferSize) {
            std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
    }

    std::unique_ptr<char[]> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// readable and writable remember edge-triggered readiness: dispatch sets them from events, and
// they are cleared when a recv or send stops making progress.
struct Side {
    int socket = -1;
    bool readable = false;
    bool writable = false;
    bool ended = false; // its stream reached its end
    bool shut = false; // our writing to it has ended
};

// Only a SOCKS upstream passes through clientGreeting, upstreamMethod and upstreamSignIn. Only a
// CONNECT upstream passes through connectAnswer. A plain unix stream goes from upstreamConnecting
// straight to relay.
enum class Stage { clientGreeting, upstreamConnecting, upstreamMethod, upstreamSignIn, connectAnswer, relay };

// toUpstream carries handshake requests and then client data. toClient first collects the
// upstream's answers and then carries upstream data. greeting collects the client's SOCKS
// greeting.
struct Connection {
    std::uint64_t id = 0;
    Stage stage = Stage::clientGreeting;
    Side client;
    Side upstream;
    std::string greeting;
    RelayBuffer toUpstream;
    RelayBuffer toClient;
    bool queued = false; // has work left over from its last turn
};

// Setting the descriptor to -1 makes a second call a no-op, as when the Loop destructor follows an
// earlier close.
void closeSocket(int &socket)
{
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
}

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The port must already be within 0 to 65535; it is converted to network byte order.
sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A path that is empty or leaves no room for the terminating NUL in sun_path is rejected.
bool fillUnixAddress(const std::filesystem::path &path, sockaddr_un *address)
{
    const std::string &text = path.native();
    if (text.empty() || text.size() >= sizeof address->sun_path) {
        return false;
    }
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, text.data(), text.size());
    return true;
}

// Gives a readable reason the upstream cannot be used, or nothing when it can.
std::optional<std::string> upstreamProblem(const FrontUpstream &upstream)
{
    sockaddr_un unixAddress {};
    switch (upstream.kind) {
    case FrontUpstream::Kind::socksPassword:
        if (upstream.tcpPort <= 0 || upstream.tcpPort > 65535) {
            return "the local proxy's SOCKS port " + std::to_string(upstream.tcpPort) + " is not a port";
        }
        if (!hs::fitsSocksCredential(upstream.user) || !hs::fitsSocksCredential(upstream.password)) {
            return std::string("the local proxy's SOCKS user name and password must each be 1 to 255 bytes");
        }
        return std::nullopt;
    case FrontUpstream::Kind::unixHttpConnect:
        if (!hs::isConnectTarget(upstream.connectTarget)) {
            return std::string("the local proxy's CONNECT target is not host:port");
        }
        // A CONNECT upstream also needs a usable unix socket path, so it goes on to that check.
        [[fallthrough]];
    case FrontUpstream::Kind::unixStream:
        if (!fillUnixAddress(upstream.unixPath, &unixAddress)) {
            return "the local proxy's socket path " + upstream.unixPath.string() + " is not usable";
        }
        return std::nullopt;
    }
    // Reached only when kind holds a value outside the enumerators.
    return std::string("the local proxy's upstream is of no known kind");
}

} // namespace

// Only stop() and refused() are called from other threads, and they touch atomics only; everything
// else runs on the thread that calls run().
class OwnerOnlyFront::Loop {
public:
    Loop(int listener, bool tcp, FrontUpstream upstream, uid_t owner, Limits limits)
        : listener_(listener)
        , tcp_(tcp)
        , upstream_(std::move(upstream))
        , owner_(owner)
        , limits_(limits)
    {
    }
    // Also runs when prepare fails, so the listener is closed then as well.
    ~Loop()
    {
        for (auto &[id, connection] : connections_) {
            closeSocket(connection->client.socket);
            closeSocket(connection->upstream.socket);
        }
        closeSocket(listener_);
        closeSocket(wake_);
        closeSocket(spare_);
        closeSocket(epoll_);
    }

    bool prepare(std::string *error)
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Holds one descriptor in reserve for turnAwayWithoutDescriptors.
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0 || !watch(listener_, listenerKey, EPOLLIN) || !watch(wake_, wakeKey, EPOLLIN)) {
            *error = std::string("cannot watch the local proxy's socket: ") + std::strerror(errno);
            return false;
        }
        // TCP clients need owner lookups for their peers, and a SOCKS upstream needs them for its
        // listener. A unix-only front uses SO_PEERCRED instead.
        if ((tcp_ || upstream_.kind == FrontUpstream::Kind::socksPassword) && !owners_.valid()) {
            *error = std::string("cannot look up local socket owners: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    void stop()
    {
        // The flag is set before the eventfd write so that the woken epoll_wait returns to a loop
        // test that sees it. The counter is never read back.
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto wrote = ::write(wake_, &one, sizeof one);
    }

    std::uint64_t refused() const { return refused_.load(); }
    int listener() const { return listener_; }

    void run()
    {
        std::vector<epoll_event> events(64);
        while (!stopping_.load()) {
            const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitTimeout());
            // Any other wait error ends run, and the remaining connections stay open until the
            // Loop is destroyed.
            if (ready < 0 && errno != EINTR) {
                return;
            }
            for (int index = 0; index < ready; ++index) {
                dispatch(events[static_cast<std::size_t>(index)]);
            }
            // Queued leftovers run after this batch of events, and expired handshakes are closed
            // after that.
            serveLeftOvers();
            expireHandshakes();
        }
    }

private:
    static constexpr std::uint64_t listenerKey = 0;
    static constexpr std::uint64_t wakeKey = 1;
    // A connection's keys are id<<1 for its client and (id<<1)|1 for its upstream. Ids start at 1,
    // so the smallest key is 2 and never collides with 0 or 1. Example: id 3 gives 6 and 7.
    static constexpr std::uint64_t upstreamBit = 1;

    bool watch(int socket, std::uint64_t key, std::uint32_t events)
    {
        epoll_event event {};
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) == 0;
    }

    // Waits 0 ms while leftovers are pending and forever when no deadline is pending. Otherwise it
    // waits until the earliest deadline, rounded up so the wait cannot end just short of it: 2.3
    // ms left waits 3 ms.
    int waitTimeout() const
    {
        if (!leftOvers_.empty()) {
            return 0;
        }
        if (deadlines_.empty()) {
            return -1;
        }
        const auto left = deadlines_.front().first - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    void dispatch(const epoll_event &event)
    {
        if (event.data.u64 == listenerKey) {
            acceptClients();
            return;
        }
        if (event.data.u64 == wakeKey) {
            return;
        }
        // The connection may have been finished earlier in the same batch, in which case its event
        // is ignored.
        const auto found = connections_.find(event.data.u64 >> 1);
        if (found == connections_.end()) {
            return;
        }
        Connection &connection = *found->second;
        Side &side = (event.data.u64 & upstreamBit) ? connection.upstream : connection.client;
        // Errors and hang-ups mark both directions ready, so the next recv or send reports the
        // failure or end of stream instead of waiting for an edge that will not come.
        const bool trouble = event.events & (EPOLLERR | EPOLLHUP);
        side.readable = side.readable || (event.events & (EPOLLIN | EPOLLRDHUP)) || trouble;
        side.writable = side.writable || (event.events & EPOLLOUT) || trouble;
        serve(connection);
    }

    void acceptClients()
    {
        for (int count = 0; count < acceptsPerTurn; ++count) {
            sockaddr_storage peer {};
            socklen_t peerLength = sizeof peer;
            const int client
                = ::accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // EAGAIN ends the batch. Descriptor exhaustion first clears the pending connection so
            // the listener stops reporting it.
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    turnAwayWithoutDescriptors();
                }
                return;
            }
            // Connections over the limit are closed before the owner check and are not counted as
            // refused.
            if (connections_.size() >= limits_.maxConnections) {
                ::close(client);
                continue;
            }
            // refused_ counts only peers whose owner did not match.
            if (!belongsToOwner(client, peer)) {
                refused_.fetch_add(1);
                ::close(client);
                continue;
            }
            admit(client);
        }
    }

    // Out of descriptors the waiting connection would stay ready and the loop would spin on it: the
    // spare descriptor makes room to take it in and close it.
    void turnAwayWithoutDescriptors()
    {
        // Freeing the spare leaves a slot for exactly one accept; that connection is closed at
        // once and the spare is opened again.
        closeSocket(spare_);
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            ::close(client);
        }
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    bool belongsToOwner(int client, const sockaddr_storage &peer)
    {
        if (!tcp_) {
            // When the kernel names no uid, the empty optional never equals owner_.
            return unixPeerOwner(client) == owner_;
        }
        sockaddr_in local {};
        socklen_t localLength = sizeof local;
        // Only IPv4 peers can be matched. The local address is needed together with the peer's to
        // identify the socket in the owner lookup.
        if (peer.ss_family != AF_INET
            || ::getsockname(client, reinterpret_cast<sockaddr *>(&local), &localLength) != 0) {
            return false;
        }
        return owners_.ownerOf(reinterpret_cast<const sockaddr_in &>(peer), local) == owner_;
    }

    void admit(int client)
    {
        auto connection = std::make_unique<Connection>();
        // Ids only grow within a Loop, so a stale event, deadline or leftover for a finished
        // connection finds nothing.
        connection->id = nextId_++;
        connection->client.socket = client;
        // Both flags start set so the first serve tries I/O at once; a would-block result clears
        // them.
        connection->client.readable = true;
        connection->client.writable = true;
        // EPOLLET reports each readiness change once, and EPOLLRDHUP reports the client's
        // half-close.
        if (!watch(client, connection->id << 1, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
            ::close(client);
            return;
        }
        Connection &admitted = *connection;
        connections_.emplace(admitted.id, std::move(connection));
        // Every connection gets a deadline; expireHandshakes skips those that have reached relay.
        deadlines_.emplace_back(Clock::now() + limits_.handshake, admitted.id);
        // A SOCKS upstream is only connected after the client's greeting is accepted. The other
        // kinds connect right away.
        if (upstream_.kind == FrontUpstream::Kind::socksPassword) {
            admitted.stage = Stage::clientGreeting;
            serve(admitted);
        } else if (connectUpstream(admitted)) {
            serve(admitted);
        } else {
            finish(admitted);
        }
    }

    bool connectUpstream(Connection &connection)
    {
        const bool overTcp = upstream_.kind == FrontUpstream::Kind::socksPassword;
        const int socket = ::socket(overTcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            return false;
        }
        // The socket is stored before connect, so finish closes it on any failure below.
        connection.upstream.socket = socket;
        int connected;
        if (overTcp) {
            const sockaddr_in address = loopbackAddress(upstream_.tcpPort);
            connected = ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        } else {
            sockaddr_un address {};
            fillUnixAddress(upstream_.unixPath, &address);
            connected = ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        }
        // A nonblocking TCP connect may still be in progress, and EPOLLOUT reports its end. A unix
        // connect that does not complete at once counts as a failure.
        if (connected != 0 && !(overTcp && errno == EINPROGRESS)) {
            return false;
        }
        if (!watch(socket, (connection.id << 1) | upstreamBit, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
            return false;
        }
        connection.stage = Stage::upstreamConnecting;
        // When the connect completed at once, finishConnecting can go on in the same serve;
        // otherwise it waits for EPOLLOUT.
        connection.upstream.writable = connected == 0;
        return true;
    }

    // The upstream's socket must be the owner's: a port another user took over after the engine
    // stopped must not receive this run's password, nor the owner's traffic.
    bool upstreamBelongsToOwner(int socket)
    {
        if (upstream_.kind != FrontUpstream::Kind::socksPassword) {
            return unixPeerOwner(socket) == owner_;
        }
        // The listener's owner: the engine may not have accepted the connection yet, and until then the
        // kernel names no owner for it.
        return owners_.listenerOwnerBehind(socket) == owner_;
    }

    // Moves the connection on as far as its sockets allow; closes it when it is done or failed.
    void serve(Connection &connection)
    {
        // Steps repeat while they make progress, up to transfersPerTurn. A connection that ends
        // the loop alive with moved still true has hit that cap and is queued.
        bool alive = true;
        int turns = 0;
        bool moved = true;
        while (alive && moved && turns < transfersPerTurn) {
            ++turns;
            moved = false;
            switch (connection.stage) {
            case Stage::clientGreeting:
                alive = readGreeting(connection, &moved);
                break;
            case Stage::upstreamConnecting:
                alive = finishConnecting(connection, &moved);
                break;
            case Stage::upstreamMethod:
            case Stage::upstreamSignIn:
            case Stage::connectAnswer:
                alive = upstreamHandshake(connection, &moved);
                break;
            case Stage::relay:
                alive = relay(connection, &moved);
                break;
            }
        }
        if (!alive) {
            finish(connection);
        } else if (moved && !connection.queued) {
            connection.queued = true;
            leftOvers_.push_back(connection.id);
        }
    }

    bool readGreeting(Connection &connection, bool *moved)
    {
        if (!connection.client.readable) {
            return true;
        }
        // 257 bytes is the largest greeting: version, method count and up to 255 methods.
        char bytes[257];
        // Reading no more than the greeting leaves any later client bytes in the socket for relay.
        // Example: after 05 03 the size is 5, so 3 more bytes are wanted.
        const std::size_t wanted = hs::socksGreetingSize(connection.greeting) - connection.greeting.size();
        const ssize_t got = ::recv(connection.client.socket, bytes, wanted, 0);
        if (got < 0 && (wouldBlock() || errno == EINTR)) {
            connection.client.readable = !wouldBlock();
            return true;
        }
        // 0 means the client closed before its greeting was complete; any other error also ends
        // the connection.
        if (got <= 0) {
            return false;
        }
        *moved = true;
        connection.greeting.append(bytes, static_cast<std::size_t>(got));
        switch (hs::socksGreeting(connection.greeting)) {
        case hs::Verdict::incomplete:
            return true;
        case hs::Verdict::refused:
            refuseGreeting(connection);
            return false;
        case hs::Verdict::accepted:
            // The client's greetingAccepted reply is held back until the upstream sign-in
            // succeeds.
            return connectUpstream(connection);
        }
        return false;
    }

    static void refuseGreeting(Connection &connection)
    {
        // The refusal is sent and the write side shut down; the caller's false then closes the
        // connection.
        const int client = connection.client.socket;
        [[maybe_unused]] const auto sent
            = ::send(client, hs::greetingRefusal.data(), hs::greetingRefusal.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        // What the client sent beyond the part read is taken in, so closing ends the stream in order.
        char rest[1024];
        [[maybe_unused]] const auto discarded = ::recv(client, rest, sizeof rest, 0);
    }

    bool finishConnecting(Connection &connection, bool *moved)
    {
        if (!connection.upstream.writable) {
            return true;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        // SO_ERROR reports how the nonblocking connect ended.
        if (::getsockopt(connection.upstream.socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
            return false;
        }
        // The owner is checked before any handshake bytes are queued, so the password is never
        // written to a socket that is not the owner's.
        if (!upstreamBelongsToOwner(connection.upstream.socket)) {
            return false;
        }
        *moved = true;
        switch (upstream_.kind) {
        case FrontUpstream::Kind::unixStream:
            connection.stage = Stage::relay;
            break;
        case FrontUpstream::Kind::socksPassword:
            connection.toUpstream.append(hs::upstreamGreeting);
            connection.stage = Stage::upstreamMethod;
            break;
        case FrontUpstream::Kind::unixHttpConnect:
            connection.toUpstream.append(hs::connectRequest(upstream_.connectTarget));
            connection.stage = Stage::connectAnswer;
            break;
        }
        return true;
    }

    // Sends what the front says upstream and reads its answer into the client's buffer, where what
    // follows the answer stays for the client.
    bool upstreamHandshake(Connection &connection, bool *moved)
    {
        Side &upstream = connection.upstream;
        // Pending requests are sent first. A short send keeps writable set, and the next send's
        // EAGAIN clears it.
        if (!connection.toUpstream.empty() && upstream.writable) {
            const ssize_t sent = connection.toUpstream.drainTo(upstream.socket);
            if (sent < 0 && !wouldBlock()) {
                return false;
            }
            upstream.writable = sent > 0;
            *moved = *moved || sent > 0;
        }
        // Answers collect in toClient, which must not be full before fillFrom.
        if (upstream.readable && !connection.toClient.full()) {
            const ssize_t got = connection.toClient.fillFrom(upstream.socket);
            // If the upstream closes during the handshake, the connection ends.
            if (got == 0 || (got < 0 && !wouldBlock())) {
                return false;
            }
            upstream.readable = got > 0;
            *moved = *moved || got > 0;
        }
        const std::string_view answer = connection.toClient.data();
        switch (connection.stage) {
        case Stage::upstreamMethod:
            // The 2-byte answer 05 02 is awaited; anything else refuses the connection.
            if (answer.size() < hs::upstreamMethodChosen.size()) {
                return true;
            }
            if (answer.substr(0, hs::upstreamMethodChosen.size()) != hs::upstreamMethodChosen) {
                return false;
            }
            // Only the answer is consumed, so bytes after it stay in the buffer.
            connection.toClient.consume(hs::upstreamMethodChosen.size());
            connection.toUpstream.append(hs::socksPasswordRequest(upstream_.user, upstream_.password));
            connection.stage = Stage::upstreamSignIn;
            *moved = true;
            return true;
        case Stage::upstreamSignIn:
            if (answer.size() < hs::upstreamSignedIn.size()) {
                return true;
            }
            if (answer.substr(0, hs::upstreamSignedIn.size()) != hs::upstreamSignedIn) {
                return false;
            }
            connection.toClient.consume(hs::upstreamSignedIn.size());
            // Only now does the client learn that its greeting was accepted; prepend puts 05 00
            // ahead of any data the upstream already sent.
            connection.toClient.prepend(hs::greetingAccepted);
            connection.stage = Stage::relay;
            *moved = true;
            return true;
        case Stage::connectAnswer: {
            std::size_t headSize = 0;
            switch (hs::connectAnswer(answer, &headSize)) {
            case hs::Verdict::incomplete:
                return true;
            case hs::Verdict::refused:
                return false;
            case hs::Verdict::accepted:
                // The head is consumed, and the bytes after it are tunnel data for the client.
                connection.toClient.consume(headSize);
                connection.stage = Stage::relay;
                *moved = true;
                return true;
            }
            return false;
        }
        // serve calls this only in the three handshake stages.
        default:
            return false;
        }
    }

    // One step of each direction; false on an error or when both directions have ended.
    static bool relay(Connection &connection, bool *moved)
    {
        // A failed client-to-upstream pass skips the other direction. The relay ends once both
        // write sides are shut, that is, once both streams ended and were forwarded.
        return pass(connection.client, connection.upstream, connection.toUpstream, moved)
            && pass(connection.upstream, connection.client, connection.toClient, moved)
            && !(connection.client.shut && connection.upstream.shut);
    }

    static bool pass(Side &from, Side &to, RelayBuffer &buffer, bool *moved)
    {
        // A side that has ended is not read again, and a full buffer is not filled.
        if (!from.ended && from.readable && !buffer.full()) {
            const ssize_t got = buffer.fillFrom(from.socket);
            if (got < 0 && !wouldBlock()) {
                return false;
            }
            from.readable = got > 0;
            // End of stream counts as progress so serve takes another round.
            from.ended = got == 0;
            *moved = *moved || got >= 0;
        }
        if (!buffer.empty() && to.writable) {
            const ssize_t sent = buffer.drainTo(to.socket);
            if (sent < 0 && !wouldBlock()) {
                return false;
            }
            to.writable = sent > 0;
            *moved = *moved || sent > 0;
        }
        // Once the source has ended and its bytes are all forwarded, the write side toward the
        // other peer is shut down so it sees end of stream while the reverse direction goes on.
        if (from.ended && buffer.empty() && !to.shut) {
            ::shutdown(to.socket, SHUT_WR);
            to.shut = true;
            *moved = true;
        }
        return true;
    }

    void finish(Connection &connection)
    {
        closeSocket(connection.client.socket);
        closeSocket(connection.upstream.socket);
        // Erasing destroys the Connection, so callers return right after. Its deadline and
        // leftover entries stay behind and are skipped when their id is looked up.
        connections_.erase(connection.id);
    }

    void serveLeftOvers()
    {
        std::vector<std::uint64_t> ids;
        // Connections queued during this pass go into a fresh vector and wait for the next turn,
        // so one pass cannot run on without end.
        ids.swap(leftOvers_);
        for (const auto id : ids) {
            const auto found = connections_.find(id);
            if (found != connections_.end()) {
                found->second->queued = false;
                serve(*found->second);
            }
        }
    }

    void expireHandshakes()
    {
        const auto now = Clock::now();
        // Deadlines are in time order, so the scan stops at the first that is not yet due.
        while (!deadlines_.empty() && deadlines_.front().first <= now) {
            const auto found = connections_.find(deadlines_.front().second);
            deadlines_.pop_front();
            // Connections already in relay have no further time limit.
            if (found != connections_.end() && found->second->stage != Stage::relay) {
                finish(*found->second);
            }
        }
    }

    int listener_;
    bool tcp_;
    FrontUpstream upstream_;
    uid_t owner_;
    Limits limits_;
    int epoll_ = -1;
    int wake_ = -1;
    int spare_ = -1; // kept free for a connection that comes when descriptors ran out
    std::atomic<bool> stopping_ {false};
    std::atomic<std::uint64_t> refused_ {0};
    TcpSocketOwners owners_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_; // in order: one limit for all
    std::vector<std::uint64_t> leftOvers_;
};

// thread_ is the last member, so the thread starts only after the other members are set.
OwnerOnlyFront::OwnerOnlyFront(
    std::unique_ptr<Loop> loop, int port, std::filesystem::path path, dev_t device, ino_t inode)
    : loop_(std::move(loop))
    , port_(port)
    , path_(std::move(path))
    , pathDevice_(device)
    , pathInode_(inode)
    , thread_([loop = loop_.get()] { loop->run(); })
{
}

OwnerOnlyFront::~OwnerOnlyFront()
{
    // The thread is joined before the Loop is destroyed, because run uses it.
    loop_->stop();
    thread_.join();
    loop_.reset();
    // Only the socket this front made goes: a file put there since stays.
    struct stat status { };
    // lstat does not follow a link put at the path, and the device and inode must match those
    // recorded at bind.
    if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)
        && status.st_dev == pathDevice_ && status.st_ino == pathInode_) {
        ::unlink(path_.c_str());
    }
}

int OwnerOnlyFront::port() const
{
    return port_;
}

std::uint64_t OwnerOnlyFront::refusedConnections() const
{
    return loop_->refused();
}

int OwnerOnlyFront::listeningSocket() const
{
    return loop_->listener();
}

std::unique_ptr<OwnerOnlyFront> OwnerOnlyFront::listenOnLoopback(
    int port, FrontUpstream upstream, uid_t owner, std::string *error, Limits limits)
{
    std::string ignored;
    // A null error pointer is allowed; messages then go to a local string.
    error = error ? error : &ignored;
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535) {
        *error = where + " is not a port";
        return nullptr;
    }
    if (auto problem = upstreamProblem(upstream)) {
        *error = std::move(*problem);
        return nullptr;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        return nullptr;
    }
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = loopbackAddress(port);
    socklen_t length = sizeof address;
    // Reading the bound address back gives the port the kernel chose when port is 0.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const int failure = errno;
        ::close(listener);
        *error = failure == EADDRINUSE ? portInUseText(port, portHolder(port), owner)
                                       : "cannot listen on " + where + ": " + std::strerror(failure);
        return nullptr;
    }
    auto loop = std::make_unique<Loop>(listener, true, std::move(upstream), owner, limits);
    // On failure, the Loop's destructor closes the listener.
    if (!loop->prepare(error)) {
        return nullptr;
    }
    // An empty path makes the destructor leave the file system alone.
    return std::unique_ptr<OwnerOnlyFront>(new OwnerOnlyFront(std::move(loop), ntohs(address.sin_port), {}, 0, 0));
}

std::unique_ptr<OwnerOnlyFront> OwnerOnlyFront::listenOnPath(
    const std::filesystem::path &path, FrontUpstream upstream, uid_t owner, std::string *error, Limits limits)
{
    std::string ignored;
    error = error ? error : &ignored;
    sockaddr_un address {};
    if (!fillUnixAddress(path, &address)) {
        *error = "the socket path " + path.string() + " is not usable";
        return nullptr;
    }
    if (auto problem = upstreamProblem(upstream)) {
        *error = std::move(*problem);
        return nullptr;
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        *error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The socket file takes the socket's own mode (less the umask) when it is made.
    struct stat status { };
    // bind fails with EADDRINUSE when any file exists at the path, and that file is left in place.
    if (::fchmod(listener, S_IRUSR | S_IWUSR) != 0
        || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = errno == EADDRINUSE ? path.string() + " exists already"
                                     : "cannot listen on " + path.string() + ": " + std::strerror(errno);
        ::close(listener);
        return nullptr;
    }
    // The new file's device and inode are recorded for the destructor's check. If listen fails,
    // the file just made is removed.
    if (::lstat(path.c_str(), &status) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        *error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        ::close(listener);
        return nullptr;
    }
    auto loop = std::make_unique<Loop>(listener, false, std::move(upstream), owner, limits);
    if (!loop->prepare(error)) {
        ::unlink(path.c_str());
        return nullptr;
    }
    // Path fronts report port 0.
    return std::unique_ptr<OwnerOnlyFront>(new OwnerOnlyFront(std::move(loop), 0, path, status.st_dev, status.st_ino));
}

} // namespace morvane_vless_linux
