#pragma once

// A small rtnetlink client over libmnl. Every change is one request with its own sequence number
// and an ACK request; the call returns the kernel's answer for that sequence (0 or an errno value).

#include "kelvra/netext/network_plan.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace kelvra::netext {

struct LinkInfo {
    int index = 0;
    std::string kind; // "tun", "veth", ... empty when the kernel names none
};

struct TableRoute {
    Ipv4Prefix destination;
    std::uint32_t table = 0;
    bool unreachable = false;
};

class RtNetlink {
public:
    // Opens a NETLINK_ROUTE socket in the calling thread's network namespace; nullptr with errno set.
    static std::unique_ptr<RtNetlink> open();
    ~RtNetlink();
    RtNetlink(const RtNetlink &) = delete;
    RtNetlink &operator=(const RtNetlink &) = delete;

    // The link of that name, or nothing when there is none.
    std::optional<LinkInfo> link(const std::string &name);
    int setLink(int index, std::optional<int> mtu, bool up);
    int deleteLink(int index);

    int addAddress(int index, const Ipv4Prefix &address);
    int deleteAddress(int index, const Ipv4Prefix &address);

    // replace: a route to the same destination in the same table is replaced instead of refused.
    int addRoute(const PlannedRoute &route, int outputIndex, bool replace = false);
    int deleteRoute(const PlannedRoute &route);
    // Every IPv4 unicast route of one table, or an errno value.
    int routes(std::uint32_t table, std::vector<TableRoute> &out);

    int addRule(const PlannedRule &rule);
    int deleteRule(const PlannedRule &rule);
    // Every IPv4 and IPv6 rule that looks a table up or refuses, as far as this plan's terms
    // describe it.
    int rules(std::vector<PlannedRule> &out);

    // The IPv4 subnets the machine's interfaces reach directly (their connected routes), host
    // bits cleared, leaving out loopback and the link excludedIndex; those of the link that holds
    // main's default route (the lowest metric) go to onDefaultLink, the others to out, and that
    // route's gateway to defaultGateway when one is given. 0 or an errno value.
    int localSubnets(int excludedIndex, std::vector<Ipv4Prefix> &out, std::vector<Ipv4Prefix> &onDefaultLink,
        std::optional<std::uint32_t> *defaultGateway = nullptr);
    // The unique-local (fc00::/7) IPv6 subnets the machine's interfaces reach directly, host bits
    // cleared, each once, leaving out loopback and the link excludedIndex. 0 or an errno value.
    int uniqueLocalSubnets(int excludedIndex, std::vector<Ipv6Prefix> &out);

private:
    explicit RtNetlink(mnl_socket *socket);
    int request(nlmsghdr *message);
    int dump(nlmsghdr *message, int (*callback)(const nlmsghdr *, void *), void *data);
    nlmsghdr *begin(char *buffer, unsigned type, unsigned flags);

    mnl_socket *socket_;
    unsigned portId_;
    unsigned sequence_;
};

} // namespace kelvra::netext
