#include "features/vpn/presentation/server_options.h"

#include <cctype>

namespace kelvra::vpn {

namespace {

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void appendUtf8(std::string &out, char32_t code)
{
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
}

} // namespace

ServerOption ServerOption::fromProfile(const TransportProfile &profile)
{
    ServerOption option;
    option.profile = profile;
    const std::string region = profile.region.value_or("");
    const auto slash = region.find('/');
    if (!region.empty()) {
        option.city = slash == std::string::npos ? region : region.substr(slash + 1);
    } else {
        option.city = profile.id;
    }
    if (!region.empty() && slash != std::string::npos) {
        auto country = trimmed(region.substr(0, slash));
        if (country.size() != 2) {
            option.countryName = country;
        }
    }
    option.isPrivate = profile.isPrivate;
    option.label = profile.label;
    return option;
}

std::optional<std::string> ServerOption::countryCode() const
{
    const std::string region = profile.region.value_or("");
    auto code = trimmed(region.substr(0, region.find('/')));
    if (code.size() != 2) {
        return std::nullopt;
    }
    for (auto &c : code) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
        if (c < 'A' || c > 'Z') {
            return std::nullopt;
        }
    }
    return code;
}

std::string ServerOption::title() const
{
    if (isPrivate) {
        return label.empty() ? "Someone you know" : label;
    }
    return countryName ? *countryName : city;
}

std::optional<std::string> ServerOption::secondLine() const
{
    if (isPrivate) {
        return countryName;
    }
    return countryName ? std::optional<std::string>(city) : std::nullopt;
}

std::string flagOf(const std::optional<std::string> &countryCode)
{
    std::string flag;
    if (!countryCode) {
        return flag;
    }
    for (char letter : *countryCode) {
        appendUtf8(flag, char32_t(letter) + 127397);
    }
    return flag;
}

std::vector<ServerListRow> serverListRows(const std::vector<ServerOption> &options, int rowsBetweenAds)
{
    std::vector<ServerListRow> rows;
    bool headingShown = false;
    int adIndex = 0;
    for (int i = 0; i < int(options.size()); ++i) {
        if (options[std::size_t(i)].isPrivate && !headingShown) {
            rows.push_back(ServerListRow {ServerListRow::Kind::heading, -1, -1});
            headingShown = true;
        }
        rows.push_back(ServerListRow {ServerListRow::Kind::option, i, -1});
        if ((i + 1) % rowsBetweenAds == 0) {
            rows.push_back(ServerListRow {ServerListRow::Kind::adSlot, -1, adIndex++});
        }
    }
    if (!options.empty() && options.size() % std::size_t(rowsBetweenAds) != 0) {
        rows.push_back(ServerListRow {ServerListRow::Kind::adSlot, -1, adIndex++});
    }
    return rows;
}

} // namespace kelvra::vpn
