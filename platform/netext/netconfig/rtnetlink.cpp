/*
 * Speaks rtnetlink through one libmnl socket. Each public call builds a single request in a stack
 * buffer of requestSize bytes. begin() stamps the request with the next sequence number, and
 * dump() sends it and reads answers until libmnl reports the end of that exchange. Reads pass a
 * query struct through void* to a *Message callback, which turns each kernel message into plan
 * types. Changes go through request(), which asks for an ACK so the kernel's errno becomes the
 * result. The put* helpers fill the same message shape for an add and its matching delete, so both
 * name the same kernel object.
 */
#include "rtnetlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace kelvra::netext {

namespace {

// Receive buffer for one recvfrom in dump(). A dump arrives over several reads, and each read is
// parsed before the next one.
constexpr std::size_t bufferSize = 32768;
constexpr std::size_t requestSize = 1024;
// Becomes SO_RCVTIMEO in open().
constexpr time_t answerTimeoutSeconds = 5;
constexpr int loopbackIndex = 1; // "lo" in every network namespace

// Plan addresses are kept in host order, and attributes carry them in network order. For example,
// 0xc6120001 goes on the wire as the bytes c6 12 00 01.
std::uint32_t networkOrder(std::uint32_t hostOrder)
{
    return htonl(hostOrder);
}

void putTable(nlmsghdr *message, std::uint16_t attribute, std::uint32_t table)
{
    mnl_attr_put_u32(message, attribute, table);
}

// rtm_table and fib_rule_hdr.table hold only 8 bits. A table below 256, such as main's 254, fits
// there. A larger one, such as 51871, puts RT_TABLE_UNSPEC (0) in the header and travels only in
// the RTA_TABLE or FRA_TABLE attribute that the callers add.
unsigned char shortTable(std::uint32_t table)
{
    return table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
}

// The attributes after a message's fixed header.
std::vector<const nlattr *> attributes(const nlmsghdr *message, std::size_t headerSize)
{
    std::vector<const nlattr *> list;
    const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(message));
    // mnl_attr_ok bounds each attribute by the bytes left before the payload tail. The walk
    // therefore stops at the end, or at the first truncated attribute, instead of reading past the
    // message.
    for (auto *attribute = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(message, headerSize)); mnl_attr_ok(
             attribute, static_cast<int>(tail - static_cast<const char *>(static_cast<const void *>(attribute))));
         attribute = mnl_attr_next(attribute)) {
        list.push_back(attribute);
    }
    return list;
}

// Filled by linkMessage and linkAttribute during link(). found tells a real answer apart from the
// default LinkInfo.
struct LinkQuery {
    LinkInfo info;
    bool found = false;
};

int linkAttribute(const nlattr *attribute, void *data)
{
    auto *query = static_cast<LinkQuery *>(data);
    // Only IFLA_LINKINFO matters here. Its nested IFLA_INFO_KIND names the link type, and a link
    // without one keeps an empty kind.
    if (mnl_attr_get_type(attribute) != IFLA_LINKINFO) {
        return MNL_CB_OK;
    }
    // nla_len includes the attribute's own header, so attribute plus nla_len marks the end of the
    // nested list the loop may walk.
    const char *end = static_cast<const char *>(static_cast<const void *>(attribute)) + attribute->nla_len;
    for (auto *nested = static_cast<const nlattr *>(mnl_attr_get_payload(attribute));
         mnl_attr_ok(nested, static_cast<int>(end - static_cast<const char *>(static_cast<const void *>(nested))));
         nested = mnl_attr_next(nested)) {
        if (mnl_attr_get_type(nested) == IFLA_INFO_KIND && mnl_attr_validate(nested, MNL_TYPE_STRING) >= 0) {
            query->info.kind = mnl_attr_get_str(nested);
        }
    }
    return MNL_CB_OK;
}

int linkMessage(const nlmsghdr *message, void *data)
{
    auto *query = static_cast<LinkQuery *>(data);
    // The ACK that ends the exchange is handled by mnl_cb_run, so only link answers reach this
    // point.
    if (message->nlmsg_type != RTM_NEWLINK) {
        return MNL_CB_OK;
    }
    const auto *link = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(message));
    query->info.index = link->ifi_index;
    query->found = true;
    return mnl_attr_parse(message, sizeof(*link), linkAttribute, data);
}

// The dump returns the IPv4 routes of every table. table picks which of them routeMessage appends
// to out.
struct RouteQuery {
    std::uint32_t table = 0;
    std::vector<TableRoute> *out = nullptr;
};

int routeMessage(const nlmsghdr *message, void *data)
{
    auto *query = static_cast<RouteQuery *>(data);
    if (message->nlmsg_type != RTM_NEWROUTE) {
        return MNL_CB_OK;
    }
    const auto *route = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
    if (route->rtm_family != AF_INET) {
        return MNL_CB_OK;
    }
    TableRoute entry;
    // The header's 8-bit table is only a first value. A valid RTA_TABLE overrides it, so tables of
    // 256 and above compare correctly at the end.
    entry.table = route->rtm_table;
    // Every route type in the table is kept. Unreachable ones are flagged so they can be told
    // apart from unicast routes to the same destination.
    entry.unreachable = route->rtm_type == RTN_UNREACHABLE;
    entry.destination.length = route->rtm_dst_len;
    for (const nlattr *attribute : attributes(message, sizeof(*route))) {
        switch (mnl_attr_get_type(attribute)) {
        case RTA_TABLE:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
                entry.table = mnl_attr_get_u32(attribute);
            }
            break;
        case RTA_DST:
            // A default route carries no RTA_DST, so its address is left untouched and its length
            // stays 0.
            if (mnl_attr_get_payload_len(attribute) == 4) {
                entry.destination.address = ntohl(*static_cast<const std::uint32_t *>(mnl_attr_get_payload(attribute)));
            }
            break;
        default:
            break;
        }
    }
    // Filtering uses the final table number. A route in table 51871 matches query table 51871 even
    // though its header table is 0.
    if (entry.table == query->table) {
        query->out->push_back(entry);
    }
    return MNL_CB_OK;
}

int ruleMessage(const nlmsghdr *message, void *data)
{
    auto *out = static_cast<std::vector<PlannedRule> *>(data);
    if (message->nlmsg_type != RTM_NEWRULE) {
        return MNL_CB_OK;
    }
    const auto *header = static_cast<const fib_rule_hdr *>(mnl_nlmsg_get_payload(message));
    // Only IPv4 and IPv6 rules that look up a table or refuse traffic are translated. Other
    // actions and families are skipped.
    if ((header->family != AF_INET && header->family != AF_INET6)
        || (header->action != FR_ACT_TO_TBL && header->action != FR_ACT_UNREACHABLE)) {
        return MNL_CB_OK;
    }
    PlannedRule rule;
    rule.family = header->family == AF_INET6 ? RuleFamily::ipv6 : RuleFamily::ipv4;
    rule.action = header->action == FR_ACT_UNREACHABLE ? RuleAction::unreachable : RuleAction::lookup;
    // As in routeMessage, a valid FRA_TABLE overrides the 8-bit header table.
    rule.table = header->table;
    rule.invert = (header->flags & FIB_RULE_INVERT) != 0;
    for (const nlattr *attribute : attributes(message, sizeof(*header))) {
        switch (mnl_attr_get_type(attribute)) {
        case FRA_TABLE:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
                rule.table = mnl_attr_get_u32(attribute);
            }
            break;
        case FRA_PRIORITY:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
                rule.priority = mnl_attr_get_u32(attribute);
            }
            break;
        case FRA_SUPPRESS_PREFIXLEN:
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
                rule.suppressPrefixLength = mnl_attr_get_u32(attribute);
            }
            break;
        case FRA_DST:
            // The payload length must match the header's family. 4 bytes fill destination and 16
            // bytes fill destination6, and both take their prefix length from the header's
            // dst_len.
            if (header->family == AF_INET && mnl_attr_get_payload_len(attribute) == 4) {
                rule.destination = Ipv4Prefix {
                    ntohl(*static_cast<const std::uint32_t *>(mnl_attr_get_payload(attribute))), header->dst_len};
            } else if (header->family == AF_INET6 && mnl_attr_get_payload_len(attribute) == 16) {
                Ipv6Prefix prefix;
                std::memcpy(prefix.address.data(), mnl_attr_get_payload(attribute), prefix.address.size());
                prefix.length = header->dst_len;
                rule.destination6 = prefix;
            }
            break;
        case FRA_UID_RANGE:
            // Only the range's start is kept. putRule writes single-UID ranges whose start equals
            // their end.
            if (mnl_attr_get_payload_len(attribute) == sizeof(fib_rule_uid_range)) {
                rule.uid = static_cast<const fib_rule_uid_range *>(mnl_attr_get_payload(attribute))->start;
            }
            break;
        case FRA_IP_PROTO:
            if (mnl_attr_validate(attribute, MNL_TYPE_U8) >= 0) {
                rule.ipProtocol = mnl_attr_get_u8(attribute);
            }
            break;
        case FRA_DPORT_RANGE:
            if (mnl_attr_get_payload_len(attribute) == sizeof(fib_rule_port_range)) {
                // Ports are handled the same way: a range of 5000-6000 comes back as 5000.
                rule.destinationPort = static_cast<const fib_rule_port_range *>(mnl_attr_get_payload(attribute))->start;
            }
            break;
        default:
            break;
        }
    }
    // Every accepted rule of either family is appended; out is not cleared first.
    out->push_back(rule);
    return MNL_CB_OK;
}

// Holds each connected IPv4 subnet together with its link index, so localSubnets can later split
// them by the default route's link.
struct AddressQuery {
    int excludedIndex = 0;
    std::vector<std::pair<int, Ipv4Prefix>> subnets; // link index, subnet
};

// The link of main's IPv4 default route with the lowest metric, 0 when there is none.
struct DefaultRouteQuery {
    // 0 means no candidate has been seen yet, since real link indices start at 1.
    int link = 0;
    std::uint32_t metric = 0;
    std::optional<std::uint32_t> gateway; // host byte order
};

int defaultRouteMessage(const nlmsghdr *message, void *data)
{
    auto *query = static_cast<DefaultRouteQuery *>(data);
    if (message->nlmsg_type != RTM_NEWROUTE) {
        return MNL_CB_OK;
    }
    const auto *route = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
    // Only IPv4 unicast routes with a zero-length destination count as default routes. Unreachable
    // or blackhole defaults are skipped.
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
        return MNL_CB_OK;
    }
    std::uint32_t table = route->rtm_table;
    std::uint32_t metric = 0;
    int link = 0;
    std::optional<std::uint32_t> gateway;
    for (const nlattr *attribute : attributes(message, sizeof(*route))) {
        const auto type = mnl_attr_get_type(attribute);
        // Every attribute read here is a 32-bit value (table, metric, output link, IPv4 gateway),
        // so shorter payloads are skipped before their type matters.
        if (mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
            continue;
        }
        if (type == RTA_TABLE) {
            table = mnl_attr_get_u32(attribute);
        } else if (type == RTA_PRIORITY) {
            metric = mnl_attr_get_u32(attribute);
        } else if (type == RTA_OIF) {
            link = static_cast<int>(mnl_attr_get_u32(attribute));
        } else if (type == RTA_GATEWAY) {
            gateway = ntohl(mnl_attr_get_u32(attribute));
        }
    }
    // The comparison is strict, so on equal metrics the first route in the dump wins. Example:
    // main has a default with metric 100 on link 2, then one with metric 50 on link 3. Link 2 is
    // taken first, and link 3 replaces it because 50 < 100. A route without RTA_OIF keeps link 0
    // and is never picked.
    if (table == RT_TABLE_MAIN && link > 0 && (query->link == 0 || metric < query->metric)) {
        query->link = link;
        query->metric = metric;
        query->gateway = gateway;
    }
    return MNL_CB_OK;
}

// subnets points at the caller's vector. uniqueLocalSubnets clears it before the dump, and
// address6Message appends to it without repeats.
struct Address6Query {
    int excludedIndex = 0;
    std::vector<Ipv6Prefix> *subnets = nullptr;
};

// The unique-local subnets of the links' IPv6 addresses (those with a prefix route).
int address6Message(const nlmsghdr *message, void *data)
{
    auto *query = static_cast<Address6Query *>(data);
    if (message->nlmsg_type != RTM_NEWADDR) {
        return MNL_CB_OK;
    }
    const auto *header = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(message));
    // A /128 has no subnet to reach. Host-scope addresses, loopback and the excluded link are
    // never counted.
    if (header->ifa_family != AF_INET6 || header->ifa_scope == RT_SCOPE_HOST || header->ifa_prefixlen >= 128
        || static_cast<int>(header->ifa_index) == loopbackIndex
        || static_cast<int>(header->ifa_index) == query->excludedIndex) {
        return MNL_CB_OK;
    }
    std::optional<Ipv6Prefix> subnet;
    // The 8-bit ifa_flags cannot hold IFA_F_NOPREFIXROUTE (0x200), so a valid IFA_FLAGS attribute
    // replaces the header's value.
    std::uint32_t flags = header->ifa_flags;
    for (const nlattr *attribute : attributes(message, sizeof(*header))) {
        const auto type = mnl_attr_get_type(attribute);
        if (type == IFA_ADDRESS && mnl_attr_get_payload_len(attribute) == 16) {
            Ipv6Prefix prefix;
            std::memcpy(prefix.address.data(), mnl_attr_get_payload(attribute), prefix.address.size());
            prefix.length = header->ifa_prefixlen;
            subnet = maskedPrefix(prefix);
        } else if (type == IFA_FLAGS && mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
            flags = mnl_attr_get_u32(attribute);
        }
    }
    // A subnet is kept only if it has a prefix route and lies inside fc00::/7. It must be at least
    // as long as ipv6UniqueLocal, and its first byte with the last bit cleared must match.
    // Example: fd12:3456::/48 gives 0xfd & 0xfe = 0xfc and is kept, while fe80::/64 gives 0xfe and
    // is dropped.
    if (!subnet || (flags & IFA_F_NOPREFIXROUTE) != 0 || subnet->length < ipv6UniqueLocal.length
        || (subnet->address[0] & 0xfe) != ipv6UniqueLocal.address[0]) {
        return MNL_CB_OK;
    }
    // The same subnet on two links, or two addresses in one subnet, yields one entry.
    if (std::find(query->subnets->begin(), query->subnets->end(), *subnet) == query->subnets->end()) {
        query->subnets->push_back(*subnet);
    }
    return MNL_CB_OK;
}

int addressMessage(const nlmsghdr *message, void *data)
{
    auto *query = static_cast<AddressQuery *>(data);
    if (message->nlmsg_type != RTM_NEWADDR) {
        return MNL_CB_OK;
    }
    const auto *header = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(message));
    if (header->ifa_family != AF_INET || header->ifa_scope == RT_SCOPE_HOST
        || static_cast<int>(header->ifa_index) == loopbackIndex
        || static_cast<int>(header->ifa_index) == query->excludedIndex) {
        return MNL_CB_OK;
    }
    std::optional<std::uint32_t> local;
    std::optional<std::uint32_t> address;
    // As in address6Message, IFA_FLAGS replaces the 8-bit flags, because IFA_F_NOPREFIXROUTE does
    // not fit in them.
    std::uint32_t flags = header->ifa_flags;
    for (const nlattr *attribute : attributes(message, sizeof(*header))) {
        const auto type = mnl_attr_get_type(attribute);
        // IFA_LOCAL is the interface's own address, and IFA_ADDRESS is the destination side. On a
        // point-to-point link, IFA_ADDRESS is the peer.
        if ((type == IFA_LOCAL || type == IFA_ADDRESS) && mnl_attr_get_payload_len(attribute) == 4) {
            const std::uint32_t value = ntohl(*static_cast<const std::uint32_t *>(mnl_attr_get_payload(attribute)));
            (type == IFA_LOCAL ? local : address) = value;
        } else if (type == IFA_FLAGS && mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
            flags = mnl_attr_get_u32(attribute);
        }
    }
    // The connected route is the prefix of IFA_ADDRESS (the peer's, on a point-to-point link); a
    // host address or one the kernel makes no prefix route for connects nothing.
    if (!address || (flags & IFA_F_NOPREFIXROUTE) != 0
        || (header->ifa_prefixlen == 32 && (!local || *local == *address))) {
        return MNL_CB_OK;
    }
    query->subnets.emplace_back(
        static_cast<int>(header->ifa_index), maskedPrefix(Ipv4Prefix {*address, header->ifa_prefixlen}));
    return MNL_CB_OK;
}

} // namespace

std::unique_ptr<RtNetlink> RtNetlink::open()
{
    // SOCK_CLOEXEC keeps the socket out of any program this process executes.
    mnl_socket *socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr) {
        return nullptr;
    }
    // MNL_SOCKET_AUTOPID lets the kernel choose the port id. The constructor reads it back so
    // replies can be matched.
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        // errno is saved across the close, so the caller sees why the bind failed.
        const int error = errno;
        mnl_socket_close(socket);
        errno = error;
        return nullptr;
    }
    timeval timeout {answerTimeoutSeconds, 0};
    // Without this timeout, recvfrom in dump() would block forever on a kernel that never answers.
    // With it, recvfrom gives up after answerTimeoutSeconds with EAGAIN, which dump() reports as
    // ETIMEDOUT.
    setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return std::unique_ptr<RtNetlink>(new RtNetlink(socket));
}

// portId_ is what mnl_cb_run checks each reply's port against. sequence_ starts from the clock,
// and begin() increments it before each use.
RtNetlink::RtNetlink(mnl_socket *socket)
    : socket_(socket)
    , portId_(mnl_socket_get_portid(socket))
    , sequence_(static_cast<unsigned>(time(nullptr)))
{
}

RtNetlink::~RtNetlink()
{
    mnl_socket_close(socket_);
}

nlmsghdr *RtNetlink::begin(char *buffer, unsigned type, unsigned flags)
{
    // mnl_nlmsg_put_header zeroes the header and sets its length, so fields a caller leaves alone
    // stay 0. The buffer must be nlmsghdr-aligned and at least requestSize bytes, as every caller
    // declares it.
    nlmsghdr *message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = static_cast<std::uint16_t>(type);
    message->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // Every message gets a new number, which dump() hands to mnl_cb_run. An answer carrying
    // another number fails with EPROTO, so a late answer to an earlier, timed-out request fails
    // the call instead of being taken for this one.
    message->nlmsg_seq = ++sequence_;
    return message;
}

int RtNetlink::dump(nlmsghdr *message, int (*callback)(const nlmsghdr *, void *), void *data)
{
    // If the send fails, its errno is returned without reading anything.
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
        return errno;
    }
    std::vector<char> buffer(bufferSize);
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (received < 0) {
            // Expiry of SO_RCVTIMEO shows up as EAGAIN and is reported as ETIMEDOUT.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        // mnl_cb_run checks sequence and port, and hands data messages to callback unless it is
        // null. It returns STOP on NLMSG_DONE or on an ACK with error 0. On a kernel error answer
        // it sets errno and returns a negative value.
        const int result = mnl_cb_run(
            buffer.data(), static_cast<std::size_t>(received), message->nlmsg_seq, portId_, callback, data);
        if (result == MNL_CB_STOP) {
            return 0;
        }
        if (result < 0) {
            // A failure can leave errno at 0; EPROTO then keeps the result non-zero.
            return errno != 0 ? errno : EPROTO;
        }
    }
}

int RtNetlink::request(nlmsghdr *message)
{
    // Without NLM_F_ACK, a successful change gets no answer and dump() would wait until the
    // timeout. The ACK's error field becomes the result: 0, or an errno such as EEXIST.
    message->nlmsg_flags |= NLM_F_ACK;
    return dump(message, nullptr, nullptr);
}

std::optional<LinkInfo> RtNetlink::link(const std::string &name)
{
    alignas(nlmsghdr) char buffer[requestSize];
    // This is a plain get, not a dump. The kernel answers with one message and no NLMSG_DONE.
    nlmsghdr *message = begin(buffer, RTM_GETLINK, 0);
    auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
    mnl_attr_put_u32(message, IFLA_EXT_MASK, RTEXT_FILTER_VF);
    LinkQuery query;
    // The ACK after that answer is what gives dump() its STOP; without it the call would run into
    // the timeout. Any error, including an unknown name, returns nothing.
    message->nlmsg_flags |= NLM_F_ACK;
    const int error = dump(message, linkMessage, &query);
    if (error != 0 || !query.found) {
        return std::nullopt;
    }
    return query.info;
}

int RtNetlink::setLink(int index, std::optional<int> mtu, bool up)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_NEWLINK, 0);
    auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = index;
    // ifi_change limits the change to IFF_UP, so other link flags keep their values while
    // ifi_flags sets or clears that one.
    link->ifi_change = IFF_UP;
    link->ifi_flags = up ? IFF_UP : 0;
    // Without an MTU, the link's current MTU is left as it is.
    if (mtu) {
        mnl_attr_put_u32(message, IFLA_MTU, static_cast<std::uint32_t>(*mtu));
    }
    return request(message);
}

int RtNetlink::deleteLink(int index)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_DELLINK, 0);
    auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = index;
    return request(message);
}

namespace {

void putAddress(nlmsghdr *message, unsigned type, int index, const Ipv4Prefix &address)
{
    auto *header = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    header->ifa_family = AF_INET;
    header->ifa_prefixlen = static_cast<unsigned char>(address.length);
    header->ifa_scope = RT_SCOPE_UNIVERSE;
    header->ifa_index = static_cast<unsigned>(index);
    // IFA_LOCAL names the address. Only an add also sets IFA_ADDRESS, to the same value, so no
    // peer is given. A delete sends IFA_LOCAL and the prefix length alone.
    mnl_attr_put_u32(message, IFA_LOCAL, networkOrder(address.address));
    if (type == RTM_NEWADDR) {
        mnl_attr_put_u32(message, IFA_ADDRESS, networkOrder(address.address));
    }
}

void putRoute(nlmsghdr *message, const PlannedRoute &route, bool adding)
{
    auto *header = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    header->rtm_family = AF_INET;
    header->rtm_dst_len = static_cast<unsigned char>(route.destination.length);
    header->rtm_table = shortTable(route.table);
    // The type (and the refusal's metric) tells a route from its unreachable twin.
    header->rtm_type = route.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    if (adding) {
        // Added routes are marked RTPROT_BOOT. A delete leaves the protocol at 0 and sets scope
        // NOWHERE, which the kernel takes as any protocol and any scope when matching.
        header->rtm_protocol = RTPROT_BOOT;
        // A route without a gateway reaches its destination directly on the link, hence link
        // scope. A route with a gateway, or an unreachable one, gets universe scope.
        header->rtm_scope = route.gateway || route.unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    } else {
        header->rtm_scope = RT_SCOPE_NOWHERE;
    }
    // The full table number is always sent, since the header holds only tables below 256.
    putTable(message, RTA_TABLE, route.table);
    if (route.unreachable) {
        // The metric is sent on add and delete alike, so a delete names the unreachable twin and
        // not the unicast route to the same destination.
        mnl_attr_put_u32(message, RTA_PRIORITY, unreachableRouteMetric);
    }
    // A /0 default route carries no RTA_DST.
    if (route.destination.length > 0) {
        mnl_attr_put_u32(message, RTA_DST, networkOrder(route.destination.address));
    }
    // The gateway is left off a delete.
    if (adding && route.gateway) {
        mnl_attr_put_u32(message, RTA_GATEWAY, networkOrder(*route.gateway));
    }
}

void putRule(nlmsghdr *message, const PlannedRule &rule)
{
    auto *header = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = rule.family == RuleFamily::ipv6 ? AF_INET6 : AF_INET;
    header->table = shortTable(rule.table);
    header->action = rule.action == RuleAction::unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
    header->flags = rule.invert ? FIB_RULE_INVERT : 0;
    // Priority always goes out, so a rule is added and deleted at its exact priority, 0 included.
    mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
    // A table of 0, which an unreachable rule can carry, sends no FRA_TABLE.
    if (rule.table != 0) {
        putTable(message, FRA_TABLE, rule.table);
    }
    // A destination of the other family is ignored, and dst_len then stays 0.
    if (rule.destination && rule.family == RuleFamily::ipv4) {
        header->dst_len = static_cast<unsigned char>(rule.destination->length);
        mnl_attr_put_u32(message, FRA_DST, networkOrder(rule.destination->address));
    }
    if (rule.destination6 && rule.family == RuleFamily::ipv6) {
        header->dst_len = static_cast<unsigned char>(rule.destination6->length);
        mnl_attr_put(message, FRA_DST, rule.destination6->address.size(), rule.destination6->address.data());
    }
    if (rule.uid) {
        // A single UID is sent as a range with equal ends, for example 998-998.
        const fib_rule_uid_range range {static_cast<__u32>(*rule.uid), static_cast<__u32>(*rule.uid)};
        mnl_attr_put(message, FRA_UID_RANGE, sizeof(range), &range);
    }
    // The field is optional, so an explicit 0 is sent too. The kernel then ignores a matched route
    // of prefix length 0, such as main's default route.
    if (rule.suppressPrefixLength) {
        mnl_attr_put_u32(message, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
    }
    if (rule.ipProtocol) {
        mnl_attr_put_u8(message, FRA_IP_PROTO, *rule.ipProtocol);
    }
    if (rule.destinationPort) {
        // A port uses the same single-value form: 53 goes out as 53-53.
        const fib_rule_port_range port {*rule.destinationPort, *rule.destinationPort};
        mnl_attr_put(message, FRA_DPORT_RANGE, sizeof(port), &port);
    }
}

} // namespace

int RtNetlink::addAddress(int index, const Ipv4Prefix &address)
{
    alignas(nlmsghdr) char buffer[requestSize];
    // NLM_F_EXCL makes an address already on the link answer EEXIST instead of being accepted
    // again.
    nlmsghdr *message = begin(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    putAddress(message, RTM_NEWADDR, index, address);
    return request(message);
}

int RtNetlink::deleteAddress(int index, const Ipv4Prefix &address)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_DELADDR, 0);
    putAddress(message, RTM_DELADDR, index, address);
    return request(message);
}

int RtNetlink::addRoute(const PlannedRoute &route, int outputIndex, bool replace)
{
    alignas(nlmsghdr) char buffer[requestSize];
    // With replace false, NLM_F_EXCL makes a clashing route answer EEXIST. With replace true, the
    // clashing route is overwritten.
    nlmsghdr *message = begin(buffer, RTM_NEWROUTE, NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL));
    putRoute(message, route, true);
    // An unreachable route has no output link. Any other route is bound to outputIndex, which
    // deleteRoute never sends.
    if (!route.unreachable) {
        mnl_attr_put_u32(message, RTA_OIF, static_cast<std::uint32_t>(outputIndex));
    }
    return request(message);
}

int RtNetlink::deleteRoute(const PlannedRoute &route)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_DELROUTE, 0);
    putRoute(message, route, false);
    return request(message);
}

int RtNetlink::routes(std::uint32_t table, std::vector<TableRoute> &out)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_GETROUTE, NLM_F_DUMP);
    auto *header = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    // The header family limits the dump to IPv4. Table filtering happens in routeMessage, and out
    // is appended to, not cleared.
    header->rtm_family = AF_INET;
    RouteQuery query {table, &out};
    return dump(message, routeMessage, &query);
}

int RtNetlink::addRule(const PlannedRule &rule)
{
    alignas(nlmsghdr) char buffer[requestSize];
    // An identical existing rule answers EEXIST.
    nlmsghdr *message = begin(buffer, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    putRule(message, rule);
    return request(message);
}

int RtNetlink::deleteRule(const PlannedRule &rule)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_DELRULE, 0);
    putRule(message, rule);
    return request(message);
}

int RtNetlink::rules(std::vector<PlannedRule> &out)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_GETRULE, NLM_F_DUMP);
    auto *header = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = AF_UNSPEC; // IPv4 and IPv6
    // out is appended to, not cleared.
    return dump(message, ruleMessage, &out);
}

int RtNetlink::localSubnets(int excludedIndex, std::vector<Ipv4Prefix> &out, std::vector<Ipv4Prefix> &onDefaultLink,
    std::optional<std::uint32_t> *defaultGateway)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_GETADDR, NLM_F_DUMP);
    auto *header = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    header->ifa_family = AF_INET;
    AddressQuery query {excludedIndex, {}};
    if (const int error = dump(message, addressMessage, &query)) {
        return error;
    }
    // The buffer is reused, because the address exchange has finished. begin() gives this second
    // request a new sequence number.
    nlmsghdr *routes = begin(buffer, RTM_GETROUTE, NLM_F_DUMP);
    auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(routes, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    DefaultRouteQuery defaultRoute;
    if (const int error = dump(routes, defaultRouteMessage, &defaultRoute)) {
        return error;
    }
    for (const auto &[link, subnet] : query.subnets) {
        (link == defaultRoute.link ? onDefaultLink : out).push_back(subnet);
    }
    // The gateway is copied even when empty, so a caller sees none when main has no default route
    // or its best one has no gateway.
    if (defaultGateway != nullptr) {
        *defaultGateway = defaultRoute.gateway;
    }
    return 0;
}

int RtNetlink::uniqueLocalSubnets(int excludedIndex, std::vector<Ipv6Prefix> &out)
{
    alignas(nlmsghdr) char buffer[requestSize];
    nlmsghdr *message = begin(buffer, RTM_GETADDR, NLM_F_DUMP);
    auto *header = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    header->ifa_family = AF_INET6;
    // Unlike the other queries, this one empties out before filling it.
    out.clear();
    Address6Query query {excludedIndex, &out};
    const int error = dump(message, address6Message, &query);
    // A machine without IPv6 has no such subnets.
    return error == EAFNOSUPPORT ? 0 : error;
}

} // namespace kelvra::netext
