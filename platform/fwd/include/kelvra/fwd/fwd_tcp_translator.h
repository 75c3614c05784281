#pragma once

#include "kelvra/fwd/fwd_nat.h"
#include "kelvra/fwd/fwd_packet.h"

#include <cstdint>
#include <vector>

namespace kelvra::fwd {

// Where translated TCP flows go on the TUN device.
struct TranslationAddresses {
    std::uint32_t tunAddress = 0; // the device's address, where the listener waits
    std::uint32_t translatedPeer = 0; // the source that translated flows appear to come from
    std::uint16_t listenPort = 0;
    std::vector<std::uint32_t> localAddresses; // sources accepted from applications
    std::uint16_t maxSegment = 1240; // MSS ceiling for the device's MTU
};

struct TcpVerdict {
    PacketAction action = PacketAction::drop;
    bool towardApplication = false; // a rewritten answer for an application (else a flow going up)
    bool newFlow = false;
    // With PacketAction::reset: the RST to write to the device; with PacketAction::hold: the RST
    // that refuses the held SYN should the proxy fail it.
    std::vector<std::uint8_t> reset;
    std::uint16_t natPort = 0; // with PacketAction::hold
    Endpoint target; // with PacketAction::hold: where the application asked to go
};

// The per-packet half of TCP: an application's segment to D:d becomes
// translatedPeer:natPort -> tunAddress:listenPort, and the listener's answers are turned back.
// A new flow's SYN is held (see NatTable) and its retransmissions dropped until the proxy has
// opened the way. A SYN that cannot get a port (table full, session limit), a segment of an
// unknown flow and any segment from an address that is not the device's are answered with an RST;
// anything else is dropped.
class TcpTranslator {
public:
    TcpTranslator(NatTable &nat, TranslationAddresses addresses);

    // `maxOpenFlows` is how many open TCP flows the session limit allows now.
    TcpVerdict translate(PacketView &packet, NatTable::Time now, std::size_t maxOpenFlows);

    const TranslationAddresses &addresses() const { return addresses_; }

private:
    bool isLocal(std::uint32_t address) const;

    NatTable &nat_;
    TranslationAddresses addresses_;
};

} // namespace kelvra::fwd
