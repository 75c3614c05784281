#pragma once

#include "core/network/host_addressing.h"
#include "core/network/http_transport.h"
#include "core/network/relay/relay_ports.h"

#include <memory>

namespace kelvra::app::relay {

// Measures a host with a HEAD request for its health page. A status of 500 or more, an error or
// the time limit gives no answer; any other status gives the elapsed whole milliseconds.
class HttpRelayProbe final : public RelayProbe {
public:
    HttpRelayProbe(std::shared_ptr<network::HttpTransport> transport, network::HostAddressing addressing, QString path,
        std::chrono::milliseconds limit, const Clock &clock);

    QCoro::Task<std::optional<std::int64_t>> probe(std::string host) override;

private:
    std::shared_ptr<network::HttpTransport> transport_;
    network::HostAddressing addressing_;
    QString path_;
    std::chrono::milliseconds limit_;
    const Clock &clock_;
};

} // namespace kelvra::app::relay
