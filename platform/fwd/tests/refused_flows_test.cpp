/*
 * Checks that RefusedFlows::firstRefusal reports a flow only on its first packet, stays quiet
 * while its packets keep coming within the window, and reports it again after a quiet window. With
 * room for two flows, a third pushes out the one quiet longest. The keys come from packets whose
 * addresses are fixed; only the ports and the sequence vary.
 */
#include "fwd_refused_flows.h"

#include <gtest/gtest.h>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;

// As the steps expect, the same port with another sequence (7, then 99) makes a new key.
RefusedFlows::Key syn(std::uint16_t sourcePort, std::uint32_t sequence)
{
    PacketView packet;
    packet.source = {0xc6336401, sourcePort}; // 198.51.100.1
    packet.destination = {0xcb007101, 443}; // 203.0.113.1
    packet.tcpSequence = sequence;
    return RefusedFlows::tcp(packet);
}

// As the steps expect, a UDP key follows the source socket: 5353 to 53 and then 5353 to 123 count
// once.
RefusedFlows::Key datagram(std::uint16_t sourcePort, std::uint16_t destinationPort)
{
    PacketView packet;
    packet.source = {0xc6336401, sourcePort};
    packet.destination = {0xcb007101, destinationPort};
    return RefusedFlows::udp(packet);
}

TEST(FwdRefusedFlows, AFlowCountsOnceWhileItsPacketsKeepComing)
{
    struct Step {
        const char *what;
        RefusedFlows::Key key;
        std::chrono::seconds at;
        bool counted;
    };
    const Step steps[] = {
        {"a SYN", syn(40000, 7), 0s, true},
        {"its retransmission", syn(40000, 7), 1s, false},
        {"a later retransmission", syn(40000, 7), 33s, false},
        {"a new connect from the same port", syn(40000, 99), 34s, true},
        {"another connect", syn(40001, 7), 34s, true},
        {"a datagram", datagram(5353, 53), 35s, true},
        {"the socket's next datagram, elsewhere", datagram(5353, 123), 36s, false},
        {"another socket's datagram", datagram(5354, 53), 36s, true},
        {"the first SYN again after a quiet minute", syn(40000, 7), 93s, true},
        {"the socket's datagram after a quiet minute", datagram(5353, 53), 96s, true},
    };
    // Worked case: the retransmission last seen at 33 s keeps the flow remembered. At 93 s,
    // exactly 60 s later, it counts again.
    RefusedFlows refused(60s, 100);
    const RefusedFlows::Time start {};
    for (const Step &step : steps) {
        EXPECT_EQ(refused.firstRefusal(step.key, start + step.at), step.counted) << step.what;
    }
}

TEST(FwdRefusedFlows, AFullMemoryForgetsTheFlowQuietLongest)
{
    RefusedFlows refused(60s, 2);
    const RefusedFlows::Time start {};
    EXPECT_TRUE(refused.firstRefusal(syn(1, 1), start));
    EXPECT_TRUE(refused.firstRefusal(syn(2, 2), start + 1s));
    EXPECT_FALSE(refused.firstRefusal(syn(1, 1), start + 2s)) << "the first flow is fresh again";
    // Touching flow 1 at 2 s leaves flow 2 (last seen at 1 s) the quietest, so flow 3 takes its
    // place.
    EXPECT_TRUE(refused.firstRefusal(syn(3, 3), start + 3s));
    EXPECT_FALSE(refused.firstRefusal(syn(1, 1), start + 4s)) << "the first flow was kept";
    EXPECT_TRUE(refused.firstRefusal(syn(2, 2), start + 5s)) << "the second flow, quiet longest, went";
}

} // namespace
} // namespace kelvra::fwd
