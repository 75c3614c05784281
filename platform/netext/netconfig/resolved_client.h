#pragma once

// Per-link DNS through systemd-resolved's D-Bus API. Every call waits for resolved's answer.

#include "kelvra/netext/network_plan.h"

#include <memory>
#include <string>

struct sd_bus;

namespace kelvra::netext {

class ResolvedClient {
public:
    // Connects to the system bus, or to busAddress when one is given; nullptr with error set.
    static std::unique_ptr<ResolvedClient> connect(const std::string &busAddress, std::string &error);
    ~ResolvedClient();
    ResolvedClient(const ResolvedClient &) = delete;
    ResolvedClient &operator=(const ResolvedClient &) = delete;

    // Whether resolved owns its name on this bus.
    bool running();

    // Sets the link's servers, routing domains ("." becomes "~.") and default-route flag;
    // 0 or an errno value with error set.
    int setLink(int linkIndex, const PlannedDns &dns, std::string &error);
    // Drops everything set on the link.
    int revertLink(int linkIndex, std::string &error);

private:
    explicit ResolvedClient(sd_bus *bus);
    sd_bus *bus_;
};

} // namespace kelvra::netext
