// Runs the benchmark's SOCKS5 server until killed: fwd_socks5_server <address> <port>
#include "kelvra/testing/socks5_server.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Anything but an address and a port prints usage and exits with 2.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <address> <port>\n", argv[0]);
        return 2;
    }
    kelvra::testing::Socks5Server::Options options;
    options.address = argv[1];
    options.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    kelvra::testing::Socks5Server server(options);
    if (!server.listening()) {
        std::fprintf(stderr, "cannot listen on %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    // main only waits here, keeping the server alive, until a signal ends the process.
    for (;;) {
        ::pause();
    }
}
