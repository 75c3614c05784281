#include "network_appliers.h"

#include "kelvra/netext/linux_network_applier.h"

namespace kelvra::netext {

std::unique_ptr<NetworkApplier> makeNetworkApplier(const std::filesystem::path &stateDir, const std::string &resolvConf)
{
    NetworkApplierOptions options;
    options.stateFile = stateDir / "network-state.json";
    options.resolvConfPath = resolvConf;
    return makeLinuxNetworkApplier(std::move(options));
}

std::vector<std::string> defaultApplicationGroups()
{
    return {"QW7RK2MDXN.group.com.kelvravpn.app", "group.com.kelvravpn.app"};
}

} // namespace kelvra::netext
