// The machine's IPv4 DNS servers as stored with each tunnel configuration.

#include "kelvra/testing/temp_dir.h"
#include "system_network_diagnostics.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace morvane_vless_linux {
namespace {

using Servers = std::vector<std::string>;

// Builds a ResolvedDnsServer from a link index, an address family and the raw address bytes, so
// the cases below can list many entries briefly.
ResolvedDnsServer server(int link, int family, std::vector<std::uint8_t> address)
{
    return {link, family, std::move(address)};
}

TEST(DnsServers, FromResolvConf)
{
    // Only IPv4 nameserver lines count, in file order with repeats dropped. Leading blanks, a tab
    // separator and a trailing comment are tolerated, while an octet of 300, the misspelled
    // keyword "nameservers" and a bare keyword each give nothing.
    const std::vector<std::pair<std::string, Servers>> cases {
        {"nameserver 192.0.2.53\nnameserver 198.51.100.53\n", {"192.0.2.53", "198.51.100.53"}},
        {"# comment\nsearch example\nnameserver 2001:db8::1\nnameserver 192.0.2.53\n", {"192.0.2.53"}},
        {"nameserver 192.0.2.53\nnameserver 192.0.2.53\n", {"192.0.2.53"}},
        {"  nameserver\t203.0.113.1  # trailing\n", {"203.0.113.1"}},
        {"nameserver 192.0.2.300\nnameservers 192.0.2.1\nnameserver\n", {}},
        {"", {}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(resolvConfServers(text), expected) << text;
    }
}

TEST(DnsServers, ResolvedsStubIsReplacedByItsUplinkServers)
{
    kelvra::testing::TempDir dir("bridge-dns");
    const auto resolvConf = dir.path() / "resolv.conf";
    const std::vector<ResolvedDnsServer> answer {
        server(2, AF_INET6, std::vector<std::uint8_t>(16, 1)), server(2, AF_INET, {198, 51, 100, 7}),
        server(0, AF_INET, {192, 0, 2, 53}), server(3, AF_INET, {198, 51, 100, 7}),
        server(3, AF_INET, {1, 2, 3}), // malformed
    };
    struct Case {
        std::string resolvConf;
        std::optional<std::vector<ResolvedDnsServer>> resolved;
        Servers expected;
    };
    const std::vector<Case> cases {
        {"nameserver 127.0.0.53\noptions edns0\n", answer, {"198.51.100.7", "192.0.2.53"}},
        {"nameserver 127.0.0.53\n", std::nullopt, {}}, // resolved cannot be asked
        {"nameserver 127.0.0.53\nnameserver 192.0.2.1\n", answer, {"127.0.0.53", "192.0.2.1"}},
        {"nameserver 203.0.113.9\n", answer, {"203.0.113.9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resolvConf);
        // The temporary stream is closed at the end of the statement, so the whole text is on disk
        // before it is read.
        std::ofstream(resolvConf) << c.resolvConf;
        DnsSources sources {resolvConf, [&c] { return c.resolved; }};
        EXPECT_EQ(currentDNSServers(sources), c.expected);
    }
    // A file that cannot be read, with no resolved callback given, yields an empty list.
    EXPECT_EQ(currentDNSServers(DnsSources {dir.path() / "missing", {}}), Servers {});
}

} // namespace
} // namespace morvane_vless_linux
