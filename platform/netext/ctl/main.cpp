// netextctl: administration of the tunnel service.

#include "kelvra/deployment_settings.h"
#include "kelvra/netext/client.h"

#include <iostream>
#include <string>
#include <vector>

using namespace kelvra::netext;

namespace {

const char *statusName(int status)
{
    static const char *names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting"};
    return status >= 0 && status <= 5 ? names[status] : "?";
}

int usage()
{
    std::cerr << "usage: netextctl [--socket PATH] COMMAND\n"
                 "  status                          sessions of the service\n"
                 "  list                            stored tunnel configurations\n"
                 "  extensions                      registered extensions\n"
                 "  register IDENTIFIER EXECUTABLE  register (or replace) an extension\n"
                 "  unregister IDENTIFIER\n"
                 "  approve IDENTIFIER              allow a registered extension to run\n"
                 "  revoke IDENTIFIER               withdraw the approval\n"
                 "  stop CONFIGURATION|all          stop a tunnel\n"
                 "  remove CONFIGURATION            delete a stored configuration (stopping its tunnel)\n"
                 "  cleanup                         stop every tunnel and revert leftover network changes\n";
    return 2;
}

// Waits for the one answer a command expects.
template <typename F> int wait(NetextClient &client, bool &finished, F &&)
{
    while (!finished) {
        if (!client.connected()) {
            std::cerr << "netextctl: the tunnel service is gone\n";
            return 1;
        }
        client.pollOnce(1000);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket(kelvra::deployment::netextSocket);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return usage();
    }
    NetextClient client(socket);
    std::string error;
    if (!client.connect(&error)) {
        std::cerr << "netextctl: " << error << "\n";
        return 1;
    }
    bool finished = false;
    int rc = 0;
    auto done = [&](std::optional<Error> e) {
        if (e) {
            std::cerr << "netextctl: " << e->message << "\n";
            rc = 1;
        }
        finished = true;
    };
    const std::string &command = args[0];
    if (command == "status" && args.size() == 1) {
        client.serviceStatus([&](std::optional<Error> e, nlohmann::json result) {
            if (!e) {
                std::cout << "configurations: " << result.value("configurations", 0) << "\n";
                for (const auto &s : result.value("sessions", nlohmann::json::array())) {
                    std::cout << s.value("configuration", "") << " " << statusName(s.value("status", 0));
                    if (s.contains("pid") && s["pid"].is_number())
                        std::cout << " pid " << s["pid"];
                    std::cout << "\n";
                }
            }
            done(e);
        });
    } else if (command == "list" && args.size() == 1) {
        client.loadAllConfigurations([&](std::optional<Error> e, std::vector<TunnelConfiguration> list) {
            for (const auto &c : list) {
                std::cout << c.identifier << " \"" << c.localizedDescription << "\" "
                          << (c.protocol ? c.protocol->providerBundleIdentifier : std::string("-")) << " "
                          << statusName(static_cast<int>(c.status)) << (c.enabled ? "" : " disabled") << "\n";
            }
            done(e);
        });
    } else if (command == "extensions" && args.size() == 1) {
        client.listExtensions([&](std::optional<Error> e, nlohmann::json result) {
            for (const auto &x : result.value("extensions", nlohmann::json::array())) {
                std::cout << x.value("identifier", "") << " " << x.value("executable", "") << " "
                          << (x.value("approved", false) ? "approved" : "needs approval") << "\n";
            }
            done(e);
        });
    } else if (command == "register" && args.size() == 3) {
        client.registerExtension(args[1], args[2], done);
    } else if (command == "unregister" && args.size() == 2) {
        client.unregisterExtension(args[1], done);
    } else if (command == "approve" && args.size() == 2) {
        client.approveExtension(args[1], done);
    } else if (command == "revoke" && args.size() == 2) {
        client.revokeExtension(args[1], done);
    } else if (command == "stop" && args.size() == 2 && args[1] != "all") {
        client.stopTunnel(args[1], done);
    } else if (command == "remove" && args.size() == 2) {
        client.removeConfiguration(args[1], done);
    } else if (command == "stop" && args.size() == 2) {
        // The sessions, not the configuration list: the answer stays small however many
        // configurations are stored.
        client.serviceStatus([&](std::optional<Error> e, nlohmann::json result) {
            std::vector<std::string> running;
            for (const auto &s : result.value("sessions", nlohmann::json::array())) {
                if (s.value("status", 0) != static_cast<int>(VpnStatus::disconnected)) {
                    running.push_back(s.value("configuration", ""));
                }
            }
            if (e || running.empty()) {
                done(e);
                return;
            }
            auto left = std::make_shared<std::size_t>(running.size());
            for (const auto &identifier : running) {
                client.stopTunnel(identifier, [&, left](std::optional<Error> stopError) {
                    if (stopError)
                        std::cerr << "netextctl: " << stopError->message << "\n", rc = 1;
                    if (--*left == 0)
                        finished = true;
                });
            }
        });
    } else if (command == "cleanup" && args.size() == 1) {
        client.cleanup(done);
    } else {
        return usage();
    }
    if (wait(client, finished, 0) != 0) {
        return 1;
    }
    return rc;
}
