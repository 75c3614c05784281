#pragma once

// A network applier for tests: records every call and creates a real TUN device
// (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE, owned by the extension's user, as the service makes it) in the
// test's own network namespace, so the descriptor passing is real.

#include "kelvra/netext/network_applier.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvra::netext::testing {

struct ApplierJournal {
    std::mutex mutex;
    std::vector<std::string> entries; // "apply <remote address>", "clear", "revertLeftovers"
    std::string lastDevice;

    void add(std::string entry);
    std::vector<std::string> snapshot();
    std::size_t count(const std::string &entry);
};

class FakeApplier final : public NetworkApplier {
public:
    // Every call is appended to journal, and to logFile when it is not empty.
    FakeApplier(std::shared_ptr<ApplierJournal> journal, std::string logFile = {});
    ~FakeApplier() override;

    Result apply(const TunnelNetworkSettings &settings, uid_t extensionUid) override;
    void clear() override;
    void revertLeftovers() override;
    std::string interfaceName() const override { return device_; }

private:
    void record(const std::string &entry);

    std::shared_ptr<ApplierJournal> journal_;
    std::string logFile_;
    int tun_ = -1;
    std::string device_;
};

} // namespace kelvra::netext::testing
