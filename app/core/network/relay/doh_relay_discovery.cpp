/*
 * Finds relay host names published as DNS TXT records through the JSON form of DNS-over-HTTPS.
 * DohRelayDiscovery makes one DohClient per discovery and runs one lookup per name. It merges the
 * hosts in name order without repeats, and a failed lookup counts as none. DohClient sends a GET
 * with the name, type TXT and dnssec=0 to the first resolver URL and passes the body to
 * relayHostsFromDohJson, which checks the status, keeps only TXT answers and splits their text
 * into checked, lower-cased host names.
 */
#include "core/network/relay/doh_relay_discovery.h"

#include "kelvra/system/bounded_json.h"

#include <QUrlQuery>
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace kelvra::app::relay {

namespace {

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The linear search keeps first-seen order, which the discovery result promises.
void addUnique(std::vector<std::string> &into, const std::string &host)
{
    if (std::find(into.begin(), into.end(), host) == into.end()) {
        into.push_back(host);
    }
}

constexpr int txtRecordType = 16;

// An answer of type TXT; an answer whose type is missing or not a number is some other record.
bool isTxtAnswer(const nlohmann::json &answer)
{
    if (!answer.is_object()) {
        return false;
    }
    const auto type = answer.find("type");
    return type != answer.end() && type->is_number() && type->get<double>() == txtRecordType;
}

} // namespace

bool looksLikeHostName(const std::string &text)
{
    // Rejects empty text, text over 253 characters, and any slash, colon or space, so a URL or a
    // host:port pair is never taken as a name.
    if (text.empty() || text.size() > 253 || text.find_first_of("/: ") != std::string::npos) {
        return false;
    }
    // ^[a-zA-Z0-9]([a-zA-Z0-9\-\.]*[a-zA-Z0-9])?$
    const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; };
    // Both ends must be ASCII letters or digits, and the middle may also hold '-' and '.'; 'a'
    // passes, while '-a' and 'a.' fail.
    if (!alnum(text.front()) || !alnum(text.back())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](unsigned char c) { return alnum(c) || c == '-' || c == '.'; });
}

std::vector<std::string> relayHostsFromDohJson(const std::string &body)
{
    const auto json = kelvra::json::parseBounded(body);
    if (json.is_discarded() || !json.is_object()) {
        throw std::runtime_error("resolver answer is not a JSON object");
    }
    auto status = json.find("Status");
    // Only an integer Status of 0 counts as success; a missing or non-integer Status throws as
    // well.
    if (status == json.end() || !status->is_number_integer() || status->get<int>() != 0) {
        throw std::runtime_error("resolver answer has a failure status");
    }
    auto answers = json.find("Answer");
    std::vector<std::string> hosts;
    bool anyTxt = false;
    if (answers != json.end() && answers->is_array()) {
        for (const auto &answer : *answers) {
            if (!isTxtAnswer(answer)) {
                continue;
            }
            anyTxt = true;
            auto data = answer.find("data");
            if (data == answer.end() || !data->is_string()) {
                continue;
            }
            std::string text = data->get<std::string>();
            // Quotes are removed before splitting, so a data value "A.b, c" yields the pieces
            // 'A.b' and 'c', stored as 'a.b' and 'c'.
            text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
            std::size_t start = 0;
            // Because of <=, a trailing comma yields one last empty piece, which looksLikeHostName
            // rejects, and the loop then ends on npos.
            while (start <= text.size()) {
                auto comma = text.find(',', start);
                auto piece = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (looksLikeHostName(piece)) {
                    // Host names are compared in lower case everywhere (request feedback too).
                    addUnique(hosts, lower(piece));
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        }
    }
    // A TXT answer with no valid names gives an empty list, but a response with no TXT answer at
    // all throws.
    if (!anyTxt) {
        throw std::runtime_error("resolver answer has no TXT records");
    }
    return hosts;
}

DohClient::DohClient(
    std::vector<QUrl> resolvers, std::shared_ptr<network::HttpTransport> transport, std::chrono::milliseconds limit)
    : resolvers_(std::move(resolvers))
    , transport_(std::move(transport))
    , limit_(limit)
{
}

QCoro::Task<std::vector<std::string>> DohClient::lookupTxtHosts(std::string name)
{
    if (resolvers_.empty()) {
        throw std::runtime_error("no resolver");
    }
    QUrl url = resolvers_.front();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("name"), QString::fromStdString(lower(trim(name))));
    query.addQueryItem(QStringLiteral("type"), QStringLiteral("TXT"));
    query.addQueryItem(QStringLiteral("dnssec"), QStringLiteral("0"));
    url.setQuery(query);
    network::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "application/dns-json");
    request.timeLimit = limit_;
    auto response = co_await transport_->send(std::move(request));
    // Any status but 200 throws, redirect statuses included, since the transport never follows
    // them.
    if (response.status != 200) {
        throw std::runtime_error("resolver answered status " + std::to_string(response.status));
    }
    co_return relayHostsFromDohJson(response.body.toStdString());
}

DohRelayDiscovery::DohRelayDiscovery(
    std::vector<QUrl> resolvers, TransportFactory transports, std::chrono::milliseconds limit)
    : resolvers_(std::move(resolvers))
    , transports_(std::move(transports))
    , limit_(limit)
{
}

namespace {

QCoro::Task<std::vector<std::string>> lookupOrNothing(std::shared_ptr<DohClient> client, std::string name)
{
    try {
        // Any failure for one name becomes an empty list, so the results for the other names are
        // still merged.
        co_return co_await client->lookupTxtHosts(std::move(name));
    } catch (...) {
        co_return std::vector<std::string> {};
    }
}

} // namespace

QCoro::Task<std::vector<std::string>> DohRelayDiscovery::discover(std::vector<std::string> names)
{
    if (names.empty()) {
        co_return std::vector<std::string> {};
    }
    // A client of its own for this discovery; it goes away with it.
    auto client = std::make_shared<DohClient>(resolvers_, transports_(), limit_);
    // Every lookup is created before the first is awaited. Each one holds a copy of the client
    // pointer, which keeps the client alive until the last lookup ends.
    std::vector<QCoro::Task<std::vector<std::string>>> lookups;
    lookups.reserve(names.size());
    for (const auto &name : names) {
        lookups.push_back(lookupOrNothing(client, name));
    }
    std::vector<std::string> hosts;
    // Results merge in the order of the names, not the order in which they complete, so the first
    // name's hosts come first.
    for (auto &lookup : lookups) {
        for (const auto &host : co_await std::move(lookup)) {
            addUnique(hosts, host);
        }
    }
    co_return hosts;
}

std::vector<QUrl> dohProviders(const QUrl &backendResolver, const std::vector<std::string> &publicResolvers)
{
    std::vector<QUrl> providers {backendResolver};
    for (const auto &url : publicResolvers) {
        providers.emplace_back(QString::fromStdString(url));
    }
    return providers;
}

} // namespace kelvra::app::relay
