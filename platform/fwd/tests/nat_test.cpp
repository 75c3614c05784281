/*
 * Tests NatTable, which maps flows to ports from a fixed range. The cases cover lookups in both
 * directions, allocation order with wrap-around, lingering after release, idle expiry, threads
 * racing on one flow or on the admission limit, and the sequence numbers kept for established
 * flows. Every time argument comes from a ManualClock or a fixed time point, so expiry is checked
 * at exact instants.
 */
#include "kelvra/fwd/fwd_nat.h"
#include "kelvra/testing/manual_clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;

// Every flow shares one source address and differs by source port unless a destination is given.
FlowKey flow(std::uint16_t sourcePort, std::uint32_t destination = 0x0a000001, std::uint16_t destinationPort = 443)
{
    return FlowKey {{0xc6120001, sourcePort}, {destination, destinationPort}};
}

TEST(FwdNat, MapsBothWaysAndKeepsOnePortPerFlow)
{
    testing::ManualClock clock;
    // Ports 20000 to 20009 are allocated. The later tests show 60 s acting as the idle limit for
    // open entries and 5 s as the linger after release.
    NatTable nat(20000, 20009, 60s, 5s);
    auto a = nat.lookupOrInsert(flow(1000), clock.monotonicNow());
    auto b = nat.lookupOrInsert(flow(1001), clock.monotonicNow());
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(nat.lookupOrInsert(flow(1000), clock.monotonicNow()), a);
    EXPECT_EQ(nat.flowForPort(*b, clock.monotonicNow()), flow(1001));
    EXPECT_EQ(nat.lookup(flow(1000), clock.monotonicNow()), a);
    EXPECT_FALSE(nat.lookup(flow(1002), clock.monotonicNow()));
    EXPECT_EQ(nat.size(), 2u);
}

TEST(FwdNat, WrapsAroundSkippingPortsStillHeldAndFailsWhenFull)
{
    testing::ManualClock clock;
    auto now = clock.monotonicNow();
    NatTable nat(30000, 30003, 60s, 5s);
    for (std::uint16_t i = 0; i < 4; ++i) {
        // Ports are handed out in order from the start of the range.
        ASSERT_EQ(nat.lookupOrInsert(flow(i), now), 30000 + i);
    }
    EXPECT_FALSE(nat.lookupOrInsert(flow(99), now)) << "every port is held";
    // Free 30001 only: after the wrap the allocator must skip 30000 (held) and find 30001.
    nat.remove(30001);
    EXPECT_EQ(nat.lookupOrInsert(flow(100), now), 30001);
    EXPECT_EQ(nat.flowForPort(30001, now), flow(100));
    nat.remove(30003);
    nat.remove(30000);
    // The cursor moves on from where it stopped: 30003 comes before 30000 is reused.
    EXPECT_EQ(nat.lookupOrInsert(flow(101), now), 30003);
    EXPECT_EQ(nat.lookupOrInsert(flow(102), now), 30000);
}

TEST(FwdNat, AReleasedPortStaysHeldDuringTheLingerThenExpires)
{
    testing::ManualClock clock;
    // A range of just two ports, so one lingering entry and one new entry fill it.
    NatTable nat(40000, 40001, 60s, 5s);
    auto port = nat.lookupOrInsert(flow(1), clock.monotonicNow());
    ASSERT_TRUE(port);
    nat.release(*port, clock.monotonicNow());
    EXPECT_EQ(nat.openCount(), 0u);
    EXPECT_EQ(nat.size(), 1u);
    // The closing handshake still translates.
    EXPECT_EQ(nat.flowForPort(*port, clock.monotonicNow()), flow(1));
    // A new connection on the same 4-tuple gets a different port while the old one lingers.
    auto again = nat.lookupOrInsert(flow(1), clock.monotonicNow());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *port);
    EXPECT_FALSE(nat.lookupOrInsert(flow(2), clock.monotonicNow())) << "the lingering port is not free";
    clock.advance(4s);
    // At 4 s the 5 s linger has not run out; at 5 s it has, and only the released port expires.
    EXPECT_TRUE(nat.expire(clock.monotonicNow()).empty());
    clock.advance(1s);
    EXPECT_EQ(nat.expire(clock.monotonicNow()), std::vector<std::uint16_t> {*port});
    EXPECT_EQ(nat.flowForPort(*again, clock.monotonicNow()), flow(1)) << "the new connection keeps its entry";
    EXPECT_TRUE(nat.lookupOrInsert(flow(2), clock.monotonicNow()));
}

TEST(FwdNat, IdleOpenEntriesExpireOnlyAfterTheBackstopAndUseRefreshesThem)
{
    testing::ManualClock clock;
    NatTable nat(50000, 50010, 60s, 5s);
    auto quiet = nat.lookupOrInsert(flow(1), clock.monotonicNow());
    auto busy = nat.lookupOrInsert(flow(2), clock.monotonicNow());
    // At 60 s quiet has been idle for the full limit and expires, while busy, refreshed by the
    // lookup at 40 s, has been idle for only 20 s.
    clock.advance(40s);
    nat.lookup(flow(2), clock.monotonicNow());
    clock.advance(20s);
    EXPECT_EQ(nat.expire(clock.monotonicNow()), std::vector<std::uint16_t> {*quiet});
    EXPECT_FALSE(nat.flowForPort(*quiet, clock.monotonicNow()));
    EXPECT_EQ(nat.flowForPort(*busy, clock.monotonicNow()), flow(2));
    EXPECT_EQ(nat.openCount(), 1u);
}

TEST(FwdNat, TwoThreadsRacingOnOneFlowGetTheSamePort)
{
    // Repeated for 200 rounds so that the two threads are likely to overlap at least once.
    for (int round = 0; round < 200; ++round) {
        NatTable nat(10000, 65535, 60s, 5s);
        auto now = Clock::MonotonicTime {};
        std::optional<std::uint16_t> first, second;
        std::atomic<bool> go {false};
        std::thread a([&] {
            while (!go) { }
            first = nat.lookupOrInsert(flow(7), now);
        });
        std::thread b([&] {
            while (!go) { }
            second = nat.lookupOrInsert(flow(7), now);
        });
        go = true;
        a.join();
        b.join();
        ASSERT_TRUE(first && second);
        ASSERT_EQ(*first, *second);
        ASSERT_EQ(nat.size(), 1u);
    }
}

TEST(FwdNat, AdmittingNewFlowsFromSeveralThreadsNeverPassesTheLimit)
{
    // Each packet thread admits SYNs of its own queue; together they must stay within the limit.
    constexpr std::size_t kLimit = 5;
    for (int round = 0; round < 100; ++round) {
        NatTable nat(10000, 65535, 60s, 5s);
        auto now = Clock::MonotonicTime {};
        std::atomic<bool> go {false};
        std::atomic<int> admitted {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go) { }
                for (int i = 0; i < 4; ++i) {
                    auto admission = nat.admit(flow(static_cast<std::uint16_t>(t * 100 + i)), now, kLimit);
                    // Only admissions that got a port and created a new entry count: 16 distinct
                    // flows from 4 threads must yield exactly 5.
                    admitted += admission.port && admission.fresh ? 1 : 0;
                }
            });
        }
        go = true;
        for (auto &thread : threads) {
            thread.join();
        }
        ASSERT_EQ(admitted.load(), int(kLimit));
        ASSERT_EQ(nat.openCount(), kLimit);
    }
}

TEST(FwdNat, AnAdmittedFlowConnectsOnceAndASynAgainFindsIt)
{
    NatTable nat(10000, 10009, 60s, 5s);
    auto now = Clock::MonotonicTime {};
    // fresh marks a new entry, and connecting marks a flow not yet connected.
    auto first = nat.admit(flow(1), now, 1);
    ASSERT_TRUE(first.port);
    EXPECT_TRUE(first.fresh && first.connecting);
    auto retry = nat.admit(flow(1), now, 1);
    EXPECT_EQ(retry.port, first.port);
    EXPECT_FALSE(retry.fresh);
    EXPECT_TRUE(retry.connecting);
    EXPECT_FALSE(nat.admit(flow(2), now, 1).port) << "the limit counts connecting flows";
    nat.connected(*first.port);
    // After connected, find returns the port with false as the pair's second member.
    EXPECT_EQ(nat.find(flow(1), now), (std::pair {*first.port, false}));
    // A released flow's SYN on the same 4-tuple is a new connection with a port of its own.
    nat.release(*first.port, now);
    auto next = nat.admit(flow(1), now, 1);
    ASSERT_TRUE(next.port);
    EXPECT_TRUE(next.fresh);
    EXPECT_NE(*next.port, *first.port);
}

// A stop ends each flow from what was seen of it: the sequence number its application expects
// next (the furthest end written to it, older retransmissions and wrapping counted right), where
// the application's own segments end and what it acknowledged last.
TEST(FwdNat, KeepsTheFurthestSequenceNumbersOfEachEstablishedFlow)
{
    testing::ManualClock clock;
    const auto now = clock.monotonicNow();
    NatTable nat(20000, 20009, 60s, 5s);
    auto admitted = nat.admit(flow(1000), now, 10);
    ASSERT_TRUE(admitted.port);
    // Records the SYN's sequence number; the flow is still connecting and so not yet listed.
    nat.noteSyn(*admitted.port, 0xfffffff0u);
    EXPECT_TRUE(nat.establishedFlows().empty()) << "a flow still connecting has no connection to end";
    nat.connected(*admitted.port);
    // 0x00000010 lies 0x12 beyond 0xfffffffe modulo 2^32, so it becomes the furthest end, and the
    // later 0xfffffffe does not move it back.
    nat.towardApplication(*admitted.port, now, 0xfffffffeu);
    nat.towardApplication(*admitted.port, now, 0x00000010u); // past the wrap
    nat.towardApplication(*admitted.port, now, 0xfffffffeu); // a retransmission
    // The furthest application end stays 0xfffffff5 despite the later 0xfffffff3, and the missing
    // acknowledgement leaves 0x00000008 in place.
    nat.find(flow(1000), now, NatTable::Segment {0xfffffff5u, 0x00000008u});
    nat.find(flow(1000), now, NatTable::Segment {0xfffffff3u, std::nullopt});
    // Admitted but never connected, so it is not among the established flows.
    auto other = nat.admit(flow(1001), now, 10);
    ASSERT_TRUE(other.port);

    const auto flows = nat.establishedFlows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].first, flow(1000));
    EXPECT_EQ(flows[0].second.towardApplication, 0x00000010u);
    EXPECT_EQ(flows[0].second.fromApplication, 0xfffffff5u);
    EXPECT_EQ(flows[0].second.acknowledged, 0x00000008u);
    nat.release(*admitted.port, now);
    EXPECT_EQ(nat.establishedFlows().size(), 1u) << "a closing flow's application may still hold it";
}

} // namespace
} // namespace kelvra::fwd
