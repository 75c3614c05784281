/*
 * Decides what happens to each TCP packet read from the TUN device, rewriting addresses so
 * application flows reach a local listener and its answers return to the application. Packets from
 * the listener toward the translated peer address are mapped back through the NAT table by their
 * destination port. A new SYN from a local address gets a NAT port and is held while the proxy
 * connects; other outgoing segments go on only when the table knows their flow, and unknown ones
 * are answered with a reset. The NAT table keeps per-flow state, fed here with segment ends and
 * acknowledgements.
 */
#include "kelvra/fwd/fwd_tcp_translator.h"

#include <algorithm>

namespace kelvra::fwd {

namespace {

// Where a segment ends in its sender's sequence numbers: SYN and FIN count one each.
std::uint32_t segmentEnd(const PacketView &packet)
{
    // Example: sequence 1000 with 100 payload bytes and FIN ends at 1101; a bare SYN at 5000 ends
    // at 5001.
    std::uint32_t length = static_cast<std::uint32_t>(packet.payloadLength);
    length += (packet.tcpFlags & kTcpSyn) != 0 ? 1 : 0;
    length += (packet.tcpFlags & kTcpFin) != 0 ? 1 : 0;
    return packet.tcpSequence + length;
}

} // namespace

TcpTranslator::TcpTranslator(NatTable &nat, TranslationAddresses addresses)
    : nat_(nat)
    , addresses_(std::move(addresses))
{
}

bool TcpTranslator::isLocal(std::uint32_t address) const
{
    return std::find(addresses_.localAddresses.begin(), addresses_.localAddresses.end(), address)
        != addresses_.localAddresses.end();
}

TcpVerdict TcpTranslator::translate(PacketView &packet, NatTable::Time now, std::size_t maxOpenFlows)
{
    TcpVerdict verdict;
    // Answers from the listener: their destination port is the NAT port, and rewriting makes them
    // come from the original destination and go to the application's own address and port.
    if (packet.source.address == addresses_.tunAddress && packet.source.port == addresses_.listenPort
        && packet.destination.address == addresses_.translatedPeer) {
        // A reset ends the flow: nothing after it is expected.
        std::optional<FlowKey> flow = (packet.tcpFlags & kTcpRst) != 0
            ? nat_.flowForPort(packet.destination.port, now)
            : nat_.towardApplication(packet.destination.port, now, segmentEnd(packet));
        // No flow for that port: the verdict goes back as constructed.
        if (!flow) {
            return verdict;
        }
        rewriteTcp(packet, flow->destination, flow->source);
        clampMss(packet, addresses_.maxSegment);
        verdict.action = PacketAction::writeBack;
        verdict.towardApplication = true;
        return verdict;
    }
    if (!isLocal(packet.source.address)) {
        // From another of this host's addresses (a connection begun before the routes led into
        // the tunnel): no translated flow can carry it, so its application hears that at once.
        if ((packet.tcpFlags & kTcpRst) == 0 && mayBeAnswered(packet)) {
            verdict.action = PacketAction::reset;
            verdict.reset = buildTcpReset(packet);
        }
        return verdict;
    }
    // Traffic already addressed to the translated peer or to this host is left alone, so only
    // flows toward remote destinations are translated.
    if (packet.destination.address == addresses_.translatedPeer || isLocal(packet.destination.address)) {
        return verdict;
    }
    FlowKey flow = packet.flow();
    std::optional<std::uint16_t> port;
    // Only a SYN without ACK or RST opens a flow; every other segment is looked up in the table
    // below.
    bool synOnly = (packet.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    if (synOnly) {
        NatTable::Admission admission = nat_.admit(flow, now, maxOpenFlows);
        // No port was granted: the application gets a reset at once, with newFlow set.
        if (!admission.port) {
            verdict.action = PacketAction::reset;
            verdict.reset = buildTcpReset(packet);
            verdict.newFlow = true;
            return verdict;
        }
        if (admission.connecting && !admission.fresh) {
            return verdict; // a retransmission: the held SYN goes on once the proxy answers
        }
        port = admission.port;
        verdict.newFlow = admission.fresh;
        // A fresh flow's SYN is rewritten now but held; a reset for it is prepared in advance, and
        // natPort and target tell the caller which flow to connect through the proxy.
        if (admission.fresh) {
            nat_.noteSyn(*port, segmentEnd(packet));
            verdict.action = PacketAction::hold;
            verdict.reset = buildTcpReset(packet);
            verdict.natPort = *port;
            verdict.target = packet.destination;
            rewriteTcp(packet, Endpoint {addresses_.translatedPeer, *port},
                Endpoint {addresses_.tunAddress, addresses_.listenPort});
            clampMss(packet, addresses_.maxSegment);
            return verdict;
        }
    } else {
        // Each later segment reports where it ends and, when ACK is set, what it acknowledges; a
        // reset reports nothing, so the table only looks it up.
        NatTable::Segment segment {segmentEnd(packet), std::nullopt};
        if ((packet.tcpFlags & kTcpAck) != 0) {
            segment.acknowledgement = packet.tcpAcknowledgement;
        }
        std::optional<std::pair<std::uint16_t, bool>> found
            = nat_.find(flow, now, (packet.tcpFlags & kTcpRst) != 0 ? std::nullopt : std::optional(segment));
        if (found && found->second) {
            return verdict; // nothing but the SYN belongs to a flow still connecting
        }
        if (found) {
            port = found->first;
        }
    }
    // Unknown flow: a reset tells the application, except when the packet is itself a reset, which
    // is never answered.
    if (!port) {
        if ((packet.tcpFlags & kTcpRst) == 0) {
            verdict.action = PacketAction::reset;
            verdict.reset = buildTcpReset(packet);
        }
        return verdict;
    }
    // Outgoing segments of a known flow go to the listener, seeming to come from the translated
    // peer at the NAT port, with the MSS option clamped to maxSegment.
    rewriteTcp(
        packet, Endpoint {addresses_.translatedPeer, *port}, Endpoint {addresses_.tunAddress, addresses_.listenPort});
    clampMss(packet, addresses_.maxSegment);
    verdict.action = PacketAction::writeBack;
    return verdict;
}

} // namespace kelvra::fwd
