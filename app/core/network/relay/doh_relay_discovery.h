#pragma once

#include "core/network/http_transport.h"
#include "core/network/relay/relay_ports.h"

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelvra::app::relay {

// True for a text that may be used as a relay host name.
bool looksLikeHostName(const std::string &text);

// The host names carried by the TXT answers of a DNS-over-HTTPS JSON response; nothing when
// the response is not a successful TXT answer.
std::vector<std::string> relayHostsFromDohJson(const std::string &body);

// Looks up TXT records through the standard DNS-over-HTTPS JSON interface. Only the first
// resolver of the list is asked.
class DohClient {
public:
    DohClient(std::vector<QUrl> resolvers, std::shared_ptr<network::HttpTransport> transport,
        std::chrono::milliseconds limit);
    // Throws on any failure (transport, status, malformed answer).
    QCoro::Task<std::vector<std::string>> lookupTxtHosts(std::string name);

private:
    std::vector<QUrl> resolvers_;
    std::shared_ptr<network::HttpTransport> transport_;
    std::chrono::milliseconds limit_;
};

class DohRelayDiscovery final : public RelayDiscovery {
public:
    using TransportFactory = std::function<std::shared_ptr<network::HttpTransport>()>;

    DohRelayDiscovery(std::vector<QUrl> resolvers, TransportFactory transports, std::chrono::milliseconds limit);
    QCoro::Task<std::vector<std::string>> discover(std::vector<std::string> names) override;

private:
    std::vector<QUrl> resolvers_;
    TransportFactory transports_;
    std::chrono::milliseconds limit_;
};

// The resolver list: the backend's own resolver first, then the public ones.
std::vector<QUrl> dohProviders(const QUrl &backendResolver, const std::vector<std::string> &publicResolvers);

} // namespace kelvra::app::relay
