#pragma once

// A small threaded SOCKS5 server (no authentication; CONNECT and UDP ASSOCIATE, IPv4) for tests
// and the forwarder's benchmark. CONNECT relays with splice on one thread per direction, so it is
// not the slow part of a throughput measurement. It counts what it served, for tests to check.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

class Socks5Server {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0; // 0: any free port
        // Answer UDP ASSOCIATE with BND.ADDR 0.0.0.0 (the client must use the server's address).
        bool unspecifiedUdpRelayAddress = false;
    };

    // Listens at once, in the network namespace of the calling thread.
    explicit Socks5Server(Options options);
    ~Socks5Server();
    Socks5Server(const Socks5Server &) = delete;
    Socks5Server &operator=(const Socks5Server &) = delete;

    std::uint16_t port() const { return port_; }
    bool listening() const { return listener_ >= 0; }

    int connectsAccepted() const { return connects_.load(); }
    int associationsOpened() const { return associations_.load(); }
    int associationsOpen() const { return associationsOpen_.load(); }
    int connectionsOpen() const { return connectionsOpen_.load(); }

    // Closes the listener and every connection; joins all threads.
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    void relayConnect(int client, const std::uint8_t *request);
    void relayUdp(int client);
    void track(int fd);
    void untrack(int fd);

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ {false};
    std::atomic<int> connects_ {0};
    std::atomic<int> associations_ {0};
    std::atomic<int> associationsOpen_ {0};
    std::atomic<int> connectionsOpen_ {0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::list<std::thread> workers_;
};

} // namespace kelvra::testing
