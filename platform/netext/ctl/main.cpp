// netextctl: administration of the tunnel service.

#include "kelvra/deployment_settings.h"
#include "kelvra/netext/client.h"

#include <charconv>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace kelvra::netext;

namespace {

// Names for status values 0 through 5, the range configurationFromJson accepts; anything else
// prints "?".
const char *statusName(int status)
{
    static const char *names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting"};
    return status >= 0 && status <= 5 ? names[status] : "?";
}

// One row of the status output, filled from a session in the service's answer plus the caller's
// own configuration listing and the extension's traffic reply.
struct SessionReport {
    // Empty when the service withheld the configuration; printStatus then shows the row as another
    // user's tunnel.
    std::string configuration;
    std::string description;
    int status = 0;
    std::optional<std::int64_t> connectedDateMillis;
    std::string interface;
    std::optional<std::int64_t> pid;
    std::optional<std::pair<std::int64_t, std::int64_t>> traffic; // bytes sent, received
};

struct StatusReport {
    std::size_t configurations = 0;
    std::vector<SessionReport> sessions;
};

// Missing or wrongly typed fields keep their defaults instead of failing the whole report; a
// non-object gives an all-default row.
SessionReport sessionOf(const nlohmann::json &s)
{
    SessionReport session;
    if (!s.is_object())
        return session;
    if (s.contains("configuration") && s["configuration"].is_string())
        session.configuration = s["configuration"].get<std::string>();
    if (s.contains("status") && s["status"].is_number_integer())
        session.status = s["status"].get<int>();
    if (s.contains("connectedDate") && s["connectedDate"].is_number_integer())
        session.connectedDateMillis = s["connectedDate"].get<std::int64_t>();
    if (s.contains("interface") && s["interface"].is_string())
        session.interface = s["interface"].get<std::string>();
    if (s.contains("pid") && s["pid"].is_number_integer())
        session.pid = s["pid"].get<std::int64_t>();
    return session;
}

// The extension's traffic answer: "<bytes sent>,<bytes received>".
std::optional<std::pair<std::int64_t, std::int64_t>> parseTraffic(const std::string &text)
{
    // Each number must fill its side exactly: "1200,3400" gives (1200, 3400), while "1200,34x",
    // "1200", "+1,2" and "-1,2" are rejected.
    const auto comma = text.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    std::int64_t sent = 0;
    std::int64_t received = 0;
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    const auto first = std::from_chars(begin, begin + comma, sent);
    const auto second = std::from_chars(begin + comma + 1, end, received);
    if (first.ec != std::errc() || first.ptr != begin + comma || second.ec != std::errc() || second.ptr != end
        || sent < 0 || received < 0)
        return std::nullopt;
    return std::make_pair(sent, received);
}

std::string utcTime(std::int64_t millis)
{
    // Fractions of a second are dropped; the time prints to the second.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

void printStatus(const StatusReport &report)
{
    std::cout << "configurations: " << report.configurations << "\n";
    for (const auto &s : report.sessions) {
        if (s.configuration.empty()) {
            // Another user's: the service tells only how it stands.
            std::cout << "another user's tunnel " << statusName(s.status) << "\n";
            continue;
        }
        std::cout << s.configuration;
        if (!s.description.empty())
            std::cout << " \"" << s.description << "\"";
        std::cout << " " << statusName(s.status) << "\n";
        // Each detail line is printed only when the service or the extension supplied that value.
        if (s.connectedDateMillis)
            std::cout << "  connected since: " << utcTime(*s.connectedDateMillis) << "\n";
        if (!s.interface.empty())
            std::cout << "  interface: " << s.interface << "\n";
        if (s.pid)
            std::cout << "  extension pid: " << *s.pid << "\n";
        if (s.traffic)
            std::cout << "  traffic: " << s.traffic->first << " bytes sent, " << s.traffic->second
                      << " bytes received\n";
    }
}

const char *const usageText
    = "usage: netextctl [--socket PATH] COMMAND\n"
      "  status                          running tunnels: status, since, interface, traffic\n"
      "  list                            stored tunnel configurations\n"
      "  extensions                      registered extensions\n"
      "  register IDENTIFIER EXECUTABLE  register (or replace) an extension\n"
      "  unregister IDENTIFIER\n"
      "  approve IDENTIFIER              allow a registered extension to run\n"
      "  revoke IDENTIFIER               withdraw the approval\n"
      "  stop CONFIGURATION|all          stop a tunnel\n"
      "  remove CONFIGURATION            delete a stored configuration (stopping its tunnel)\n"
      "  cleanup                         stop every tunnel and revert leftover network changes\n"
      "  -h, --help                      this text\n";

int usage()
{
    // Usage errors go to stderr with exit code 2, apart from the 1 used when the service fails.
    std::cerr << usageText;
    return 2;
}

// Whether the words after the options name a command with the right number of arguments.
bool isCommand(const std::vector<std::string> &args)
{
    // Word counts include the command itself: "register ID EXE" is 3 words. The caller must pass a
    // non-empty list.
    static const std::pair<std::string_view, std::size_t> commands[] = {{"status", 1}, {"list", 1}, {"extensions", 1},
        {"register", 3}, {"unregister", 2}, {"approve", 2}, {"revoke", 2}, {"stop", 2}, {"remove", 2}, {"cleanup", 1}};
    for (const auto &[name, words] : commands) {
        if (args[0] == name) {
            return args.size() == words;
        }
    }
    return false;
}

// Waits for the one answer a command expects.
template <typename F> int wait(NetextClient &client, bool &finished, F &&)
{
    // Runs the client's events one second at a time until a callback sets finished, and fails if
    // the connection drops first.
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
    // --socket is recognized only as the first option.
    std::string socket(kelvra::deployment::netextSocket);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::cout << usageText;
        return 0;
    }
    // The command line is read whole before the service is asked anything.
    if (args.empty() || !isCommand(args)) {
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
    // Shared completion for commands with one answer: prints the error's message, sets exit code
    // 1, and lets wait return.
    auto done = [&](std::optional<Error> e) {
        if (e) {
            std::cerr << "netextctl: " << e->message << "\n";
            rc = 1;
        }
        finished = true;
    };
    const std::string &command = args[0];
    // Each branch below only starts a request; the callbacks run later inside wait, so main's
    // locals captured by reference are still alive when they run.
    if (command == "status" && args.size() == 1) {
        client.serviceStatus([&](std::optional<Error> e, nlohmann::json result) {
            if (e) {
                done(e);
                return;
            }
            // The report is shared so it stays alive through the nested listing and traffic
            // callbacks after this one returns.
            auto report = std::make_shared<StatusReport>();
            report->configurations = result.value("configurations", std::size_t {0});
            for (const auto &s : result.value("sessions", nlohmann::json::array())) {
                report->sessions.push_back(sessionOf(s));
            }
            // The descriptions come from the caller's own listing: the service shows a caller
            // only the configurations it may see.
            client.loadAllConfigurations([&, report](std::optional<Error>, std::vector<TunnelConfiguration> list) {
                // An error from the listing is ignored: the descriptions just stay empty.
                for (auto &session : report->sessions) {
                    for (const auto &c : list) {
                        if (c.identifier == session.configuration)
                            session.description = c.localizedDescription;
                    }
                }
                // The counter starts at 1 for the final finish() after the loop, so printing waits
                // for every traffic reply and still happens when none is asked: with two connected
                // sessions it rises to 3, and the third decrement prints.
                auto left = std::make_shared<std::size_t>(1);
                auto finish = [&, report, left] {
                    if (--*left == 0) {
                        printStatus(*report);
                        finished = true;
                    }
                };
                // Only connected sessions with a visible configuration are asked; report->sessions
                // isn't resized afterwards, so the captured session references stay valid.
                for (auto &session : report->sessions) {
                    if (session.status != static_cast<int>(VpnStatus::connected) || session.configuration.empty())
                        continue;
                    ++*left;
                    const std::string question = "xray_traffic";
                    client.sendProviderMessage(session.configuration, Bytes(question.begin(), question.end()),
                        [&session, finish](std::optional<Error>, std::optional<Bytes> reply) {
                            // A failed or unparsable reply leaves traffic empty, and its line is
                            // omitted.
                            if (reply)
                                session.traffic = parseTraffic(std::string(reply->begin(), reply->end()));
                            finish();
                        });
                }
                finish();
            });
        });
    } else if (command == "list" && args.size() == 1) {
        client.loadAllConfigurations([&](std::optional<Error> e, std::vector<TunnelConfiguration> list) {
            for (const auto &c : list) {
                // A configuration without a protocol shows "-" in place of the extension.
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
        // "stop all" is excluded here and handled by the later stop branch.
        client.stopTunnel(args[1], done);
    } else if (command == "remove" && args.size() == 2) {
        client.removeConfiguration(args[1], done);
    } else if (command == "stop" && args.size() == 2) {
        // The sessions, not the configuration list: the answer stays small however many
        // configurations are stored.
        client.serviceStatus([&](std::optional<Error> e, nlohmann::json result) {
            std::vector<std::string> running;
            // Any status other than disconnected counts as running, including a missing status,
            // which reads as 0.
            for (const auto &s : result.value("sessions", nlohmann::json::array())) {
                // Other users' sessions come without a configuration: they are not ours to stop.
                if (s.value("status", 0) != static_cast<int>(VpnStatus::disconnected) && s.contains("configuration")
                    && s["configuration"].is_string()) {
                    running.push_back(s["configuration"].get<std::string>());
                }
            }
            // If the status request failed, done reports the error; with nothing running, stop all
            // succeeds without sending a single stop.
            if (e || running.empty()) {
                done(e);
                return;
            }
            // finished is set only after every stop answers; each failure prints its message and
            // sets the exit code but doesn't cancel the others.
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
    // Blocks until the started request's callbacks set finished; rc then holds their result.
    if (wait(client, finished, 0) != 0) {
        return 1;
    }
    return rc;
}
