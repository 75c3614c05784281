// A small extension the tests start through the service. Its behaviour comes from the
// provider configuration's "behaviour" text: "normal", "failStart", "hangStart", "hangStop",
// "cancelAfterStart", "orphan" (leaves a setsid grandchild running "sleep <token>", the token
// being the configuration's "token" text, then starts normally). It answers provider messages: "tun" with the name of
// its TUN device, "uid" with its user id, "caps" with its effective capability mask, "nofile" with its open-file limit,
// "power" with the sleep and wake calls it got, "xray_traffic" with fixed totals ("1234,5678", bytes sent and
// received, as the real extension answers), "tmp" with the private temporary directory it makes as it starts
// (removed once the service hangs up, as the real extension's is), anything else echoed with the prefix "echo:".

#include "kelvra/netext/packet_tunnel_provider.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvra::netext;

namespace {

TunnelNetworkSettings tunnelSettings(const std::string &remote)
{
    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = remote;
    settings.mtu = 1280;
    Ipv4Settings ipv4;
    ipv4.addresses = {"198.18.0.1"};
    ipv4.subnetMasks = {"255.255.255.0"};
    ipv4.includedRoutes = {{"0.0.0.0", "0.0.0.0", std::nullopt}};
    ipv4.excludedRoutes = {{"192.0.2.7", "255.255.255.0", std::nullopt}};
    settings.ipv4 = ipv4;
    settings.dns = DnsSettings {{"192.0.2.53"}, {""}};
    return settings;
}

// The session's private temporary directory, made at start.
std::string temporaryDirectory;

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

std::string effectiveCapabilities()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "?";
}

class TestProvider final : public PacketTunnelProvider {
public:
    void startTunnel(const std::optional<PropertyMap> &, StartCompletion completion) override
    {
        behaviour_ = "normal";
        if (auto protocol = protocolConfiguration()) {
            auto it = protocol->providerConfiguration.find("behaviour");
            if (it != protocol->providerConfiguration.end() && it->second.text()) {
                behaviour_ = *it->second.text();
            }
        }
        if (behaviour_ == "hangStart") {
            return;
        }
        if (behaviour_ == "orphan") {
            leaveOrphan();
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "netext-test-extension-XXXXXX").string();
        if (temporaryDirectory.empty() && ::mkdtemp(pattern.data()) != nullptr) {
            temporaryDirectory = pattern;
        }
        if (behaviour_ == "failStart") {
            completion(Error {"test.extension", 7, "refused to start"});
            return;
        }
        setTunnelNetworkSettings(tunnelSettings("127.0.0.1"), [this, completion](std::optional<Error> error) {
            completion(error);
            if (!error && behaviour_ == "cancelAfterStart") {
                cancelTunnelWithError(Error {"test.extension", 2, "giving up"});
            }
        });
    }

    void stopTunnel(StopReason reason, StopCompletion completion) override
    {
        if (behaviour_ == "hangStop") {
            return;
        }
        // Report the reason through the settings the service sees, then clear them.
        setTunnelNetworkSettings(tunnelSettings("stop-reason-" + std::to_string(static_cast<int>(reason))),
            [this, completion](std::optional<Error>) {
                setTunnelNetworkSettings(std::nullopt, [completion](std::optional<Error>) { completion(); });
            });
    }

    void handleAppMessage(const Bytes &message, MessageCompletion completion) override
    {
        if (!completion) {
            return;
        }
        const std::string text(message.begin(), message.end());
        if (text == "tun") {
            auto fd = packetFlow().valueForKeyPath("socket.fileDescriptor");
            ifreq request {};
            if (!fd || ::ioctl(*fd, TUNGETIFF, &request) != 0
                || (request.ifr_flags & (IFF_TUN | IFF_NO_PI)) != (IFF_TUN | IFF_NO_PI)) {
                completion(bytesOf("no tun"));
                return;
            }
            completion(bytesOf(request.ifr_name));
        } else if (text == "uid") {
            completion(bytesOf(std::to_string(::getuid()) + "," + std::to_string(::geteuid())));
        } else if (text == "caps") {
            completion(bytesOf(effectiveCapabilities()));
        } else if (text == "nofile") {
            rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            completion(bytesOf(std::to_string(limit.rlim_cur)));
        } else if (text == "power") {
            completion(bytesOf("sleep=" + std::to_string(sleeps_) + " wake=" + std::to_string(wakes_)));
        } else if (text == "tmp") {
            completion(bytesOf(temporaryDirectory));
        } else if (text == "xray_traffic") {
            completion(bytesOf("1234,5678"));
        } else if (text == "silent") {
            completion(std::nullopt);
        } else if (text == "never") {
            // Keeps the completion unanswered: the service's time limit answers for us.
            held_ = completion;
        } else {
            completion(bytesOf("echo:" + text));
        }
    }

    void sleep(SleepCompletion completion) override
    {
        ++sleeps_;
        completion();
    }

    void wake() override { ++wakes_; }

private:
    void leaveOrphan()
    {
        std::string token = "3600";
        if (auto protocol = protocolConfiguration()) {
            auto it = protocol->providerConfiguration.find("token");
            if (it != protocol->providerConfiguration.end() && it->second.text()) {
                token = *it->second.text();
            }
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            if (::fork() == 0) {
                ::execl("/bin/sleep", "sleep", token.c_str(), static_cast<char *>(nullptr));
            }
            ::_exit(0);
        }
    }

    int sleeps_ = 0;
    int wakes_ = 0;
    std::string behaviour_;
    MessageCompletion held_;
};

} // namespace

int main()
{
    TestProvider provider;
    const int status = startSystemExtensionMode(provider);
    if (!temporaryDirectory.empty()) {
        std::error_code error;
        std::filesystem::remove_all(temporaryDirectory, error);
    }
    return status;
}
