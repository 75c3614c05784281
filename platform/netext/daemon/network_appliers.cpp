#include "network_appliers.h"

#include <cerrno>

namespace kelvra::netext {

namespace {

// Stands in until the machine's network can be changed: refuses every settings request, so no
// tunnel ever reports traffic it cannot carry.
class UnavailableApplier final : public NetworkApplier {
public:
    Result apply(const TunnelNetworkSettings &, uid_t) override
    {
        return Result {-1, ENOSYS, "this build of the tunnel service cannot apply network settings"};
    }
    void clear() override { }
    void revertLeftovers() override { }
};

} // namespace

std::unique_ptr<NetworkApplier> makeNetworkApplier(const std::filesystem::path &, const std::string &)
{
    return std::make_unique<UnavailableApplier>();
}

std::vector<std::string> defaultApplicationGroups()
{
    return {"QW7RK2MDXN.group.com.kelvravpn.app", "group.com.kelvravpn.app"};
}

} // namespace kelvra::netext
