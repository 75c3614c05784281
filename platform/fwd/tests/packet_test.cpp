/*
 * Exercises the forwarding layer's packet code on IPv4 segments built byte by byte. tcpSegment
 * assembles a header set with valid IP and TCP checksums, and parsePacket reads it into a
 * PacketView that points into those bytes. The tests then damage, rewrite, clamp, answer or
 * coalesce the bytes and parse them again to check what was written. makePartial and
 * completePartial imitate checksum offload: the first leaves only the pseudo-header sum in the TCP
 * field, and the second fills in the full sum as a kernel would. The translator fixture keeps one
 * NatTable and TcpTranslator for each test, so the order in which a test sends segments matters.
 */
#include "fwd_segment_coalescer.h"
#include "kelvra/fwd/fwd_packet.h"
#include "kelvra/fwd/fwd_socks5.h"
#include "kelvra/fwd/fwd_tcp_translator.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTun = 0xc6120001; // 198.18.0.1
constexpr std::uint32_t kPeer = 0xc6120002; // 198.18.0.2
// A far-end address outside the device's, used as the destination of flows from the device.
constexpr std::uint32_t kRemote = 0x0a000009;
// The port the translator's listener is given; translated SYNs must arrive on it.
constexpr std::uint16_t kListen = 41000;

// Writes a 16-bit value in network order, high byte first; put32 writes the high half and then the
// low half, so 0x01020304 becomes 01 02 03 04.
void put16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// A TCP segment with correct checksums, optionally carrying an MSS option.
std::vector<std::uint8_t> tcpSegment(Endpoint from, Endpoint to, std::uint8_t flags, std::string payload = {},
    std::uint16_t mss = 0, std::uint32_t seq = 1000, std::uint32_t ack = 0)
{
    // The TCP header is 20 bytes, or 24 with the MSS option (kind, length and a 2-byte value),
    // which keeps it a whole number of 32-bit words as the data offset needs.
    std::size_t tcpHeader = mss != 0 ? 24 : 20;
    std::vector<std::uint8_t> p(20 + tcpHeader + payload.size(), 0);
    // Version 4 in the high nibble and a header length of 5 words (20 bytes) in the low one.
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    p[6] = 0x40; // DF
    p[8] = 64;
    p[9] = kProtocolTcp;
    put32(&p[12], from.address);
    put32(&p[16], to.address);
    // The IP checksum is taken over the 20-byte header after both addresses are in place, while
    // its own field is still zero.
    put16(&p[10], internetChecksum(p.data(), 20));
    std::uint8_t *t = &p[20];
    put16(t, from.port);
    put16(t + 2, to.port);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // The data offset counts 32-bit words in the high nibble, so a 24-byte header gives 6 << 4 =
    // 0x60.
    t[12] = static_cast<std::uint8_t>((tcpHeader / 4) << 4);
    t[13] = flags;
    put16(t + 14, 65535);
    if (mss != 0) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, mss);
    }
    std::memcpy(t + tcpHeader, payload.data(), payload.size());
    // The pseudo-header (source, destination, a zero byte, protocol, TCP length) is followed by a
    // copy of the TCP header and payload, and the two are checksummed together.
    std::vector<std::uint8_t> pseudo(12 + tcpHeader + payload.size(), 0);
    put32(&pseudo[0], from.address);
    put32(&pseudo[4], to.address);
    pseudo[9] = kProtocolTcp;
    put16(&pseudo[10], static_cast<std::uint16_t>(tcpHeader + payload.size()));
    std::memcpy(&pseudo[12], t, tcpHeader + payload.size());
    // The checksum is stored only after the copy was summed, so the sum never includes its own
    // field.
    put16(t + 16, internetChecksum(pseudo.data(), pseudo.size()));
    return p;
}

// Records a non-fatal failure if parsing fails. The returned view points into bytes, so bytes must
// outlive it, and rewrites made through the view land in bytes.
PacketView parsed(std::vector<std::uint8_t> &bytes)
{
    PacketView view;
    EXPECT_EQ(parsePacket(bytes.data(), bytes.size(), view), ParseResult::ok);
    return view;
}

std::uint16_t mssOf(const PacketView &view)
{
    const std::uint8_t *t = view.data + view.l4Offset;
    // Reads the MSS value at TCP bytes 22 and 23, so it is only meaningful for segments built with
    // the option placed right after the 20-byte header.
    return static_cast<std::uint16_t>((t[22] << 8) | t[23]);
}

TEST(FwdPacket, ParsesAndChecksHeaderLengths)
{
    struct Case {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> damage;
        std::size_t truncateTo;
        ParseResult expected;
    };
    // Each intact segment is 45 bytes. p[32] is the TCP data-offset byte (20 + 12): 0xf0 claims a
    // 60-byte header that runs past the end, and 0x40 claims 16 bytes. p[6] = 0x20 sets
    // more-fragments, and p[7] = 0x10 gives a nonzero fragment offset.
    const Case cases[] = {
        {"intact", [](auto &) {}, 0, ParseResult::ok},
        {"ihlBelowFive", [](auto &p) { p[0] = 0x44; }, 0, ParseResult::malformed},
        {"totalLongerThanRead", [](auto &p) { put16(&p[2], static_cast<std::uint16_t>(p.size() + 1)); }, 0,
            ParseResult::malformed},
        {"truncatedHeader", [](auto &) {}, 19, ParseResult::malformed},
        {"tcpOffsetPastEnd", [](auto &p) { p[32] = 0xf0; }, 0, ParseResult::malformed},
        {"tcpOffsetBelowFive", [](auto &p) { p[32] = 0x40; }, 0, ParseResult::malformed},
        {"moreFragments", [](auto &p) { p[6] = 0x20; }, 0, ParseResult::fragment},
        {"laterFragment", [](auto &p) { p[7] = 0x10; }, 0, ParseResult::fragment},
        {"ipv6", [](auto &p) { p[0] = 0x60; }, 0, ParseResult::notIpv4},
        {"icmp", [](auto &p) { p[9] = 1; }, 0, ParseResult::otherProtocol},
    };
    for (const Case &c : cases) {
        // A fresh segment for each case, so one case's damage never carries into the next.
        auto bytes = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpAck, "hello");
        c.damage(bytes);
        // A truncateTo of 0 means the whole buffer; otherwise only that many bytes are offered to
        // the parser.
        std::size_t length = c.truncateTo != 0 ? c.truncateTo : bytes.size();
        PacketView view;
        EXPECT_EQ(parsePacket(bytes.data(), length, view), c.expected) << c.name;
    }
    // Bytes past the IP total length (padding) are ignored.
    auto padded = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpAck, "hello");
    std::size_t real = padded.size();
    padded.resize(real + 6, 0xee);
    PacketView view;
    ASSERT_EQ(parsePacket(padded.data(), padded.size(), view), ParseResult::ok);
    // The view's length comes from the IP total length (45), not from the 51-byte buffer, and the
    // payload stays at the 5 bytes of "hello".
    EXPECT_EQ(view.length, real);
    EXPECT_EQ(view.payloadLength, 5u);
}

TEST(FwdPacket, UdpLengthMustFitThePacket)
{
    // 20 IP bytes, 8 UDP bytes and a 4-byte payload, 32 bytes in all.
    auto bytes = buildUdp({kTun, 5353}, {kRemote, 53}, reinterpret_cast<const std::uint8_t *>("abcd"), 4);
    PacketView view;
    ASSERT_EQ(parsePacket(bytes.data(), bytes.size(), view), ParseResult::ok);
    EXPECT_TRUE(checksumsValid(view));
    EXPECT_EQ(view.payloadLength, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.payload()), 4), "abcd");
    // bytes[24] is the UDP length field (IP header plus 4). A value of 100 claims more than the 12
    // UDP bytes that are present.
    put16(&bytes[24], 100);
    EXPECT_EQ(parsePacket(bytes.data(), bytes.size(), view), ParseResult::malformed);
    // 7 is below the 8-byte UDP header, so it is rejected as well.
    put16(&bytes[24], 7);
    EXPECT_EQ(parsePacket(bytes.data(), bytes.size(), view), ParseResult::malformed);
}

TEST(FwdPacket, AnUnreachableQuotesTheDatagramsHeadersBackToItsSender)
{
    // Whatever the payload, the quote is the 20-byte IP header plus the first 8 bytes after it, so
    // the answer is always 20 + 8 + 28 = 56 bytes.
    for (std::size_t payload : {0, 4, 1200}) {
        SCOPED_TRACE(payload);
        const std::vector<std::uint8_t> data(payload, 0x5a);
        auto datagram = buildUdp({kTun, 5353}, {kRemote, 53}, data.data(), data.size());
        PacketView offending;
        ASSERT_EQ(parsePacket(datagram.data(), datagram.size(), offending), ParseResult::ok);
        ASSERT_TRUE(mayBeAnswered(offending));
        auto answer = buildIcmpProhibited(offending);
        PacketView view;
        // An ICMP packet parses as otherProtocol, yet the view still carries its protocol and
        // addresses.
        ASSERT_EQ(parsePacket(answer.data(), answer.size(), view), ParseResult::otherProtocol);
        EXPECT_EQ(view.protocol, kProtocolIcmp);
        // The answer comes from the datagram's destination and goes back to its sender.
        EXPECT_EQ(view.source.address, kRemote);
        EXPECT_EQ(view.destination.address, kTun);
        // A checksum summed over a range that includes its own correct field folds to zero.
        EXPECT_EQ(internetChecksum(answer.data(), 20), 0) << "IP header checksum";
        ASSERT_EQ(answer.size(), 20u + 8u + 28u) << "the IP header and 8 bytes of the datagram";
        EXPECT_EQ(answer[20], 3); // destination unreachable
        EXPECT_EQ(answer[21], 13); // administratively prohibited
        EXPECT_EQ(internetChecksum(answer.data() + 20, answer.size() - 20), 0) << "ICMP checksum";
        // The quoted part equals the first 28 bytes of the datagram that was refused.
        EXPECT_TRUE(std::equal(answer.begin() + 28, answer.end(), datagram.begin()));
    }
    // Nothing answers an unspecified, broadcast or multicast sender, or a datagram sent to many.
    const std::pair<std::uint32_t, std::uint32_t> unanswered[]
        = {{0, kRemote}, {0xffffffff, kRemote}, {0xe0000001, kRemote}, {kTun, 0xe00000fb}, {kTun, 0xffffffff}};
    // Each pair is (source, destination).
    for (auto [from, to] : unanswered) {
        auto datagram = buildUdp({from, 68}, {to, 67}, nullptr, 0);
        PacketView offending;
        ASSERT_EQ(parsePacket(datagram.data(), datagram.size(), offending), ParseResult::ok);
        EXPECT_FALSE(mayBeAnswered(offending))
            << describe(offending.source) << " -> " << describe(offending.destination);
    }
}

TEST(FwdPacket, RewriteKeepsChecksumsRightForOddAndEvenPayloads)
{
    // Empty, 1, 1239 and 1240 bytes cover both odd and even TCP lengths, so both paths of the
    // checksum update around a trailing odd byte are exercised.
    for (std::string payload : {std::string(), std::string("x"), std::string(1239, 'q'), std::string(1240, 'z')}) {
        auto bytes = tcpSegment({kTun, 51234}, {kRemote, 443}, kTcpAck | kTcpFin, payload);
        PacketView view = parsed(bytes);
        ASSERT_TRUE(checksumsValid(view));
        rewriteTcp(view, {kPeer, 10007}, {kTun, kListen});
        // Parsed again from the bytes, so the test checks what was written rather than the fields
        // of the old view.
        PacketView again = parsed(bytes);
        EXPECT_TRUE(checksumsValid(again)) << payload.size();
        EXPECT_EQ(again.source, (Endpoint {kPeer, 10007}));
        EXPECT_EQ(again.destination, (Endpoint {kTun, kListen}));
        EXPECT_EQ(again.payloadLength, payload.size());
    }
}

// Turns a packet's TCP checksum into the partial form a device with checksum offload hands over,
// and back into the full one the kernel would complete.
void makePartial(PacketView &view)
{
    // The TCP length comes from the IP total length minus the IP header, as the pseudo-header
    // needs.
    std::uint8_t *t = view.data + view.l4Offset;
    std::uint8_t pseudo[12] = {};
    put32(pseudo, view.source.address);
    put32(pseudo + 4, view.destination.address);
    pseudo[9] = kProtocolTcp;
    put16(pseudo + 10, static_cast<std::uint16_t>(view.length - view.ipHeaderLength));
    // internetChecksum returns the inverted sum, so inverting it again leaves the plain folded
    // pseudo-header sum, which is the form an offloading device leaves in the field.
    put16(t + 16, static_cast<std::uint16_t>(~internetChecksum(pseudo, sizeof pseudo)));
    // Tells rewriteTcp and clampMss that the field holds a partial sum.
    view.partialChecksum = true;
}

void completePartial(PacketView &view)
{
    std::uint8_t *t = view.data + view.l4Offset;
    // Summing the whole TCP segment, with the partial sum still in its field, yields the full
    // checksum. This is only right while the field holds the partial form.
    put16(t + 16, internetChecksum(t, view.length - view.ipHeaderLength));
    view.partialChecksum = false;
}

TEST(FwdPacket, RewriteOfAnOffloadedSegmentLeavesAChecksumTheKernelCompletesRight)
{
    // An odd 3001-byte payload plus an MSS option, so both the rewrite and the clamp must keep the
    // partial sum consistent.
    auto bytes = tcpSegment({kTun, 51234}, {kRemote, 443}, kTcpSyn, std::string(3001, 'g'), 1460);
    PacketView view = parsed(bytes);
    makePartial(view);
    rewriteTcp(view, {kPeer, 10007}, {kTun, kListen});
    // Returns true because 1460 is above the 1240 ceiling.
    EXPECT_TRUE(clampMss(view, 1240));
    completePartial(view);
    PacketView done = parsed(bytes);
    EXPECT_TRUE(checksumsValid(done)) << "the IP header and the completed TCP checksum";
    EXPECT_EQ(done.source, (Endpoint {kPeer, 10007}));
    EXPECT_EQ(mssOf(done), 1240);
}

// A segment toward an application as the device hands it over: a virtio-net header (checksum
// left to complete, no segmentation unless gsoSize is given) before the IP packet.
struct OffloadedSegment {
    // The 10-byte virtio-net header followed by the IP packet. The view points into this vector
    // past the header.
    std::vector<std::uint8_t> bytes;
    PacketView view;
};

// The length of the virtio-net header used here.
constexpr std::size_t kVnet = 10;

OffloadedSegment offloaded(std::uint32_t seq, std::string payload, std::uint8_t flags = kTcpAck,
    std::uint16_t option = 0, std::uint16_t gsoSize = 0, Endpoint from = {kTun, kListen}, Endpoint to = {kPeer, 10007},
    std::uint32_t ack = 777)
{
    // Returning the struct by value moves the vector, and a move keeps the heap buffer, so the
    // view still points at the bytes.
    OffloadedSegment segment;
    auto ip = tcpSegment(from, to, flags, std::move(payload), option, seq, ack);
    segment.bytes.assign(kVnet, 0);
    segment.bytes[0] = 1; // needs checksum
    if (gsoSize != 0) {
        segment.bytes[1] = 1; // TCPv4
        // virtio-net fields are stored in host byte order, so gsoSize is copied as it is;
        // hostWordAt reads the fields back the same way.
        std::memcpy(&segment.bytes[4], &gsoSize, 2);
    }
    segment.bytes.insert(segment.bytes.end(), ip.begin(), ip.end());
    // Only the IP part, starting at kVnet, is parsed.
    EXPECT_EQ(parsePacket(segment.bytes.data() + kVnet, ip.size(), segment.view), ParseResult::ok);
    makePartial(segment.view);
    return segment;
}

std::uint16_t hostWordAt(const std::uint8_t *p)
{
    std::uint16_t value = 0;
    std::memcpy(&value, p, 2);
    return value;
}

TEST(FwdSegmentCoalescer, JoinsInOrderSegmentsOfAFlowIntoOneOffloadedPacket)
{
    // Numbered payloads, so a segment lost, doubled or out of place shows.
    std::string a, b, c;
    // The three payloads are 1000, 2480 and 301 bytes.
    for (int i = 0; i < 1000; ++i) {
        a += static_cast<char>('a' + i % 7);
    }
    for (int i = 0; i < 2480; ++i) {
        b += static_cast<char>('0' + i % 10);
    }
    for (int i = 0; i < 301; ++i) {
        c += static_cast<char>('A' + i % 13);
    }
    // The sequence numbers chain: 5000 + 1000 = 6000, and 6000 + 2480 = 8480.
    auto first = offloaded(5000, a);
    auto second = offloaded(6000, b, kTcpAck, 0, 1240); // itself two segments of 1,240
    // The test's own message names 0x08 as PSH; it is set only on the last segment.
    auto third = offloaded(8480, c, kTcpAck | 0x08);
    // TCP bytes 14 and 15 hold the window.
    put16(third.view.data + third.view.l4Offset + 14, 4321); // a later window
    SegmentCoalescer coalescer(kVnet);
    ASSERT_TRUE(coalescer.start(first.bytes.data(), first.view));
    ASSERT_TRUE(coalescer.extend(second.bytes.data(), second.view));
    ASSERT_TRUE(coalescer.extend(third.bytes.data(), third.view));
    EXPECT_EQ(coalescer.pendingSegments(), 3u);

    const auto written = coalescer.pending();
    std::vector<std::uint8_t> packet(written.begin(), written.end());
    // 10 + 40 + 1000 + 2480 + 301 = 3831 bytes: one header set for all three payloads.
    ASSERT_EQ(packet.size(), kVnet + 40 + a.size() + b.size() + c.size());
    EXPECT_EQ(coalescer.pendingIpLength(), packet.size() - kVnet);
    EXPECT_EQ(packet[0], 1) << "checksum still left to complete";
    EXPECT_EQ(packet[1], 1) << "GSO TCPv4";
    // The header length is 40 (20 IP + 20 TCP), the TCP header starts at byte 20 of the IP packet,
    // and its checksum sits 16 bytes further on.
    EXPECT_EQ(hostWordAt(&packet[2]), 40) << "header length";
    EXPECT_EQ(hostWordAt(&packet[4]), 1240) << "the largest segment";
    EXPECT_EQ(hostWordAt(&packet[6]), 20) << "checksum start";
    EXPECT_EQ(hostWordAt(&packet[8]), 16) << "checksum offset";

    std::vector<std::uint8_t> ip(packet.begin() + kVnet, packet.end());
    PacketView joined;
    ASSERT_EQ(parsePacket(ip.data(), ip.size(), joined), ParseResult::ok);
    EXPECT_EQ(joined.tcpSequence, 5000u);
    EXPECT_EQ(joined.tcpAcknowledgement, 777u);
    EXPECT_EQ(joined.tcpFlags, kTcpAck | 0x08) << "PSH carried over";
    const std::uint8_t *t = joined.data + joined.l4Offset;
    EXPECT_EQ((t[14] << 8) | t[15], 4321) << "the latest window";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(joined.payload()), joined.payloadLength), a + b + c);
    // The kernel completes the checksum from the pseudo-header sum left in the field.
    completePartial(joined);
    EXPECT_TRUE(checksumsValid(joined)) << "IP header checksum and completed TCP checksum";

    coalescer.clear();
    EXPECT_TRUE(coalescer.pending().empty());
}

TEST(FwdSegmentCoalescer, ASingleSegmentIsWrittenUnchangedAndOthersAreNotJoined)
{
    // The fourth argument adds an MSS option of 1400, giving a 24-byte TCP header and an IP length
    // of 1284.
    auto first = offloaded(5000, std::string(1240, 'x'), kTcpAck, 1400);
    const std::vector<std::uint8_t> original = first.bytes;
    SegmentCoalescer coalescer(kVnet);
    ASSERT_TRUE(coalescer.start(first.bytes.data(), first.view));
    auto single = coalescer.pending();
    EXPECT_EQ(std::vector<std::uint8_t>(single.begin(), single.end()), original);
    // Left where it was read, so the reader reads the next segment elsewhere.
    EXPECT_EQ(single.data(), first.bytes.data());
    EXPECT_TRUE(coalescer.holdsBuffer(first.bytes.data(), first.bytes.size()));
    auto next = offloaded(6240, "y", kTcpAck, 1400);
    ASSERT_TRUE(coalescer.extend(next.bytes.data(), next.view));
    EXPECT_FALSE(coalescer.holdsBuffer(first.bytes.data(), first.bytes.size())) << "copied once joined";
    // 1284 + 1 = 1285 once the 1-byte segment is joined.
    EXPECT_EQ(coalescer.pendingIpLength(), original.size() - kVnet + 1);

    auto noPartial = offloaded(6240, "y");
    // Clearing the flag byte marks the checksum as already complete.
    noPartial.bytes[0] = 0;
    auto ecn = offloaded(6240, "y", kTcpAck, 1400, 1240);
    ecn.bytes[1] = 0x81; // TCPv4 with ECN
    // The payload is 65535 - 1284 + 1 = 64252 bytes, so joined to the first segment's 1284 it
    // would make 65536, one more than a 16-bit IP total length can hold.
    auto tooLarge = offloaded(6240, std::string(65535 - (20 + 24 + 1240) + 1, 'z'), kTcpAck, 1400);
    struct Case {
        const char *name;
        OffloadedSegment next;
    };
    Case cases[] = {
        {"a gap in the sequence", offloaded(6241, "y", kTcpAck, 1400)},
        {"a segment sent again", offloaded(5000, std::string(1240, 'x'), kTcpAck, 1400)},
        {"another flow's port", offloaded(6240, "y", kTcpAck, 1400, 0, {kTun, kListen}, {kPeer, 10008})},
        {"another acknowledgement", offloaded(6240, "y", kTcpAck, 1400, 0, {kTun, kListen}, {kPeer, 10007}, 778)},
        {"other TCP options", offloaded(6240, "y", kTcpAck, 1300)},
        {"a FIN", offloaded(6240, "y", kTcpAck | kTcpFin, 1400)},
        {"no data", offloaded(6240, "", kTcpAck, 1400)},
        {"a checksum already complete", noPartial},
        {"ECN in the segmentation type", ecn},
        {"past 64 KiB together", tooLarge},
    };
    // Each case calls start on the first segment again, which replaces whatever was pending, so a
    // refused extend must leave exactly one segment.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(coalescer.start(first.bytes.data(), first.view));
        EXPECT_FALSE(coalescer.extend(c.next.bytes.data(), c.next.view));
        EXPECT_EQ(coalescer.pendingSegments(), 1u);
    }
    auto fin = offloaded(6240, "y", kTcpAck | kTcpFin, 1400);
    // start refuses a FIN segment, and nothing is left pending.
    EXPECT_FALSE(coalescer.start(fin.bytes.data(), fin.view)) << "written as it is";
    EXPECT_TRUE(coalescer.pending().empty());
    SegmentCoalescer withoutHeader(0);
    // A coalescer built with a header length of 0 refuses even a plain segment.
    EXPECT_FALSE(withoutHeader.start(first.bytes.data() + kVnet, first.view));
}

TEST(FwdPacket, MssIsLoweredToTheCeilingButNeverRaised)
{
    auto large = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpSyn, {}, 1460);
    PacketView view = parsed(large);
    // Lowered from 1460 to 1240, with the checksum kept valid.
    EXPECT_TRUE(clampMss(view, 1240));
    EXPECT_EQ(mssOf(view), 1240);
    EXPECT_TRUE(checksumsValid(view));
    auto small = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpSyn, {}, 536);
    PacketView smallView = parsed(small);
    // 536 is already below the ceiling, so it stays and clampMss returns false.
    EXPECT_FALSE(clampMss(smallView, 1240));
    EXPECT_EQ(mssOf(smallView), 536);
    auto notSyn = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpAck, {}, 1460);
    PacketView notSynView = parsed(notSyn);
    // Only a SYN is clamped, even when its MSS is above the ceiling.
    EXPECT_FALSE(clampMss(notSynView, 1240));
}

TEST(FwdPacket, ResetAnswersTheSegmentItRefuses)
{
    auto syn = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpSyn, {}, 0, 7777);
    PacketView synView = parsed(syn);
    auto reset = buildTcpReset(synView);
    PacketView r = parsed(reset);
    EXPECT_TRUE(checksumsValid(r));
    EXPECT_EQ(r.source, (Endpoint {kRemote, 80}));
    EXPECT_EQ(r.destination, (Endpoint {kTun, 5000}));
    EXPECT_EQ(r.tcpFlags, kTcpRst | kTcpAck);
    // A SYN counts as one in sequence space, so a SYN at 7777 is acknowledged with 7778.
    EXPECT_EQ(r.tcpAcknowledgement, 7778u);

    auto data = tcpSegment({kTun, 5000}, {kRemote, 80}, kTcpAck, "abc", 0, 100, 4242);
    PacketView dataView = parsed(data);
    auto reset2 = buildTcpReset(dataView);
    PacketView r2 = parsed(reset2);
    // A segment carrying ACK 4242 is refused with a bare RST whose sequence number is that
    // acknowledgement.
    EXPECT_EQ(r2.tcpFlags, kTcpRst);
    EXPECT_EQ(r2.tcpSequence, 4242u);
}

TEST(FwdPacket, AResetOrProbeBuiltFromAFlowsStateCarriesItsNumbers)
{
    auto reset = buildTcpReset({kRemote, 80}, {kTun, 5000}, 0x01020304u, 0x0a0b0c0du);
    PacketView r = parsed(reset);
    EXPECT_TRUE(checksumsValid(r));
    EXPECT_EQ(r.source, (Endpoint {kRemote, 80}));
    EXPECT_EQ(r.destination, (Endpoint {kTun, 5000}));
    EXPECT_EQ(r.tcpFlags, kTcpRst | kTcpAck);
    EXPECT_EQ(r.tcpSequence, 0x01020304u);
    EXPECT_EQ(r.tcpAcknowledgement, 0x0a0b0c0du);

    auto bareReset = buildTcpReset({kRemote, 80}, {kTun, 5000}, 7u, std::nullopt);
    PacketView bare = parsed(bareReset);
    EXPECT_TRUE(checksumsValid(bare));
    EXPECT_EQ(bare.tcpFlags, kTcpRst);
    // With no acknowledgement given, the ACK flag is left off and the field stays 0.
    EXPECT_EQ(bare.tcpAcknowledgement, 0u);

    auto ack = buildTcpAck({kRemote, 80}, {kTun, 5000}, 9u, 11u);
    PacketView probe = parsed(ack);
    EXPECT_TRUE(checksumsValid(probe));
    EXPECT_EQ(probe.tcpFlags, kTcpAck);
    EXPECT_EQ(probe.tcpSequence, 9u);
    EXPECT_EQ(probe.tcpAcknowledgement, 11u);
    EXPECT_EQ(probe.payloadLength, 0u);
}

TEST(FwdSocks5, UdpHeaderRoundTripAndRejects)
{
    auto header = socks5UdpHeader({kRemote, 53});
    // 10 bytes: two reserved, a fragment number, an address type, a 4-byte IPv4 address and a
    // port.
    ASSERT_EQ(header.size(), 10u);
    header.push_back('x');
    std::size_t offset = 0;
    EXPECT_EQ(parseSocks5UdpHeader(header.data(), header.size(), offset), (Endpoint {kRemote, 53}));
    // The offset points just past the header, at the appended 'x'.
    EXPECT_EQ(offset, 10u);
    auto fragment = header;
    // A nonzero fragment number is refused.
    fragment[2] = 1;
    EXPECT_FALSE(parseSocks5UdpHeader(fragment.data(), fragment.size(), offset));
    auto domain = header;
    // Address type 3 is refused, since only the 4-byte address form is accepted.
    domain[3] = 3;
    EXPECT_FALSE(parseSocks5UdpHeader(domain.data(), domain.size(), offset));
    // 9 bytes cannot hold the header.
    EXPECT_FALSE(parseSocks5UdpHeader(header.data(), 9, offset));
}

class FwdTcpTranslator : public ::testing::Test {
protected:
    // The NAT table hands out ports 20000 to 20002, three in all, which the port-exhaustion test
    // relies on.
    FwdTcpTranslator()
        : nat(20000, 20002, 60s, 5s)
        , translator(nat, addresses())
    {
    }

    static TranslationAddresses addresses()
    {
        TranslationAddresses a;
        a.tunAddress = kTun;
        a.translatedPeer = kPeer;
        a.listenPort = kListen;
        a.localAddresses = {kTun};
        a.maxSegment = 1240;
        return a;
    }

    // Translates in place at the fixture's time, with a session limit of maxOpen (100 unless
    // given).
    TcpVerdict send(std::vector<std::uint8_t> &bytes, std::size_t maxOpen = 100)
    {
        PacketView view = parsed(bytes);
        return translator.translate(view, now, maxOpen);
    }

    NatTable nat;
    TcpTranslator translator;
    // Stays at its zero value, so no time passes within a test.
    NatTable::Time now {};
};

TEST_F(FwdTcpTranslator, AFlowGoesToTheListenerAndItsAnswersComeBack)
{
    auto syn = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpSyn, {}, 1460);
    // Copied first, because translation rewrites syn in place.
    auto retransmitted = syn;
    TcpVerdict up = send(syn);
    // The SYN is held, translated, with the reset that would refuse it, until the proxy answers.
    ASSERT_EQ(up.action, PacketAction::hold);
    EXPECT_TRUE(up.newFlow);
    EXPECT_FALSE(up.towardApplication);
    EXPECT_EQ(up.target, (Endpoint {kRemote, 443}));
    PacketView refusal = parsed(up.reset);
    EXPECT_EQ(refusal.source, (Endpoint {kRemote, 443}));
    EXPECT_EQ(refusal.destination, (Endpoint {kTun, 5000}));
    EXPECT_NE(refusal.tcpFlags & kTcpRst, 0);
    PacketView translated = parsed(syn);
    EXPECT_EQ(translated.source.address, kPeer);
    EXPECT_EQ(translated.destination, (Endpoint {kTun, kListen}));
    // The SYN's 1460 is clamped to the fixture's maxSegment of 1240.
    EXPECT_EQ(mssOf(translated), 1240);
    EXPECT_TRUE(checksumsValid(translated));
    std::uint16_t natPort = translated.source.port;
    EXPECT_EQ(up.natPort, natPort);
    // While the first SYN is held, a retransmitted copy is dropped.
    EXPECT_EQ(send(retransmitted).action, PacketAction::drop) << "the held SYN goes on alone";
    auto early = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpAck, "x");
    EXPECT_EQ(send(early).action, PacketAction::drop);
    // Marks the flow behind natPort as connected, after which its segments go on.
    nat.connected(natPort);
    auto again = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpSyn, {}, 1460);
    EXPECT_EQ(send(again).action, PacketAction::writeBack) << "once connected, a retransmission goes on";

    // The listener's answer to the peer at natPort; its MSS of 65495 is clamped on the way back
    // too.
    auto synAck = tcpSegment({kTun, kListen}, {kPeer, natPort}, kTcpSyn | kTcpAck, {}, 65495);
    TcpVerdict down = send(synAck);
    ASSERT_EQ(down.action, PacketAction::writeBack);
    EXPECT_TRUE(down.towardApplication);
    PacketView back = parsed(synAck);
    EXPECT_EQ(back.source, (Endpoint {kRemote, 443}));
    EXPECT_EQ(back.destination, (Endpoint {kTun, 5000}));
    EXPECT_EQ(mssOf(back), 1240);
    EXPECT_TRUE(checksumsValid(back));

    auto data = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpAck, "GET /");
    EXPECT_EQ(send(data).action, PacketAction::writeBack);
    // Later data of the flow is translated to the same NAT port.
    EXPECT_EQ(parsed(data).source.port, natPort) << "same flow, same port";
}

TEST_F(FwdTcpTranslator, RefusesWithAResetAtTheSessionLimitAndWhenPortsRunOut)
{
    auto first = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpSyn);
    TcpVerdict admitted = send(first, 1);
    EXPECT_EQ(admitted.action, PacketAction::hold);
    auto second = tcpSegment({kTun, 5001}, {kRemote, 443}, kTcpSyn);
    // With a limit of 1 open session, the second new flow is refused with a reset.
    TcpVerdict refused = send(second, 1);
    ASSERT_EQ(refused.action, PacketAction::reset);
    EXPECT_TRUE(refused.newFlow);
    PacketView reset = parsed(refused.reset);
    EXPECT_EQ(reset.destination, (Endpoint {kTun, 5001}));
    EXPECT_NE(reset.tcpFlags & kTcpRst, 0);
    // A retransmitted SYN of a flow already admitted is not refused.
    nat.connected(admitted.natPort);
    auto again = tcpSegment({kTun, 5000}, {kRemote, 443}, kTcpSyn);
    EXPECT_EQ(send(again, 1).action, PacketAction::writeBack);
    // Three ports in the table: the fourth flow finds none.
    for (std::uint16_t port : {5002, 5003}) {
        auto syn = tcpSegment({kTun, port}, {kRemote, 443}, kTcpSyn);
        EXPECT_EQ(send(syn).action, PacketAction::hold);
    }
    auto noPort = tcpSegment({kTun, 5004}, {kRemote, 443}, kTcpSyn);
    EXPECT_EQ(send(noPort).action, PacketAction::reset);
}

// A segment from another of the host's addresses (begun before the routes led into the device)
// is reset as a host without that connection would: an ACK's sequence number taken as the reset's,
// anything else acknowledged; never a reset, nothing toward a broadcast or multicast address.
TEST_F(FwdTcpTranslator, ResetsASegmentFromAnAddressThatIsNotTheDevices)
{
    constexpr std::uint32_t kOldSource = 0xc0000201; // 192.0.2.1
    struct Case {
        const char *name;
        std::uint32_t destination;
        std::uint8_t flags;
        std::string payload;
        bool reset;
        std::uint8_t resetFlags;
        std::uint32_t resetSequence;
        std::uint32_t resetAcknowledgement;
    };
    const Case cases[] = {
        {"a SYN retransmitted", kRemote, kTcpSyn, "", true, kTcpRst | kTcpAck, 0, 1001},
        {"data of an established connection", kRemote, kTcpAck, "more", true, kTcpRst, 5000, 0},
        {"a FIN without ACK", kRemote, kTcpFin, "ab", true, kTcpRst | kTcpAck, 0, 1003},
        {"a reset", kRemote, kTcpRst | kTcpAck, "", false, 0, 0, 0},
        {"toward a multicast address", 0xe0000001, kTcpSyn, "", false, 0, 0, 0},
        {"toward the limited broadcast", 0xffffffff, kTcpAck, "", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto segment = tcpSegment({kOldSource, 40000}, {c.destination, 443}, c.flags, c.payload, 0, 1000, 5000);
        TcpVerdict verdict = send(segment);
        if (!c.reset) {
            EXPECT_EQ(verdict.action, PacketAction::drop);
            continue;
        }
        ASSERT_EQ(verdict.action, PacketAction::reset);
        EXPECT_FALSE(verdict.newFlow) << "not a refusal at the session limit";
        PacketView reset = parsed(verdict.reset);
        EXPECT_TRUE(checksumsValid(reset));
        EXPECT_EQ(reset.source, (Endpoint {c.destination, 443}));
        EXPECT_EQ(reset.destination, (Endpoint {kOldSource, 40000}));
        EXPECT_EQ(reset.tcpFlags, c.resetFlags);
        EXPECT_EQ(reset.tcpSequence, c.resetSequence);
        EXPECT_EQ(reset.tcpAcknowledgement, c.resetAcknowledgement);
    }
    // None of these segments leaves a NAT entry behind.
    EXPECT_EQ(nat.size(), 0u);
}

TEST_F(FwdTcpTranslator, DropsOrResetsWhatIsNotAKnownFlow)
{
    auto toPeer = tcpSegment({kTun, 5000}, {kPeer, 443}, kTcpSyn);
    // A segment addressed to the translated peer's address is dropped.
    EXPECT_EQ(send(toPeer).action, PacketAction::drop);
    auto strayAnswer = tcpSegment({kTun, kListen}, {kPeer, 20001}, kTcpAck);
    EXPECT_EQ(send(strayAnswer).action, PacketAction::drop) << "no flow behind that port";
    auto unknownData = tcpSegment({kTun, 6000}, {kRemote, 443}, kTcpAck, "late");
    // Data of an unknown flow is answered with a reset; a reset of an unknown flow is only
    // dropped.
    EXPECT_EQ(send(unknownData).action, PacketAction::reset);
    auto unknownReset = tcpSegment({kTun, 6000}, {kRemote, 443}, kTcpRst);
    EXPECT_EQ(send(unknownReset).action, PacketAction::drop) << "never answer a reset with a reset";
    EXPECT_EQ(nat.size(), 0u);
}

} // namespace
} // namespace kelvra::fwd
