/*
 * Builds a server option's display texts from a transport profile and lays out the server list's
 * rows. fromProfile splits the region into city and country parts with the region text helpers.
 * title and secondLine then choose between the label, the country name and the city.
 * serverListRows walks the options once. It puts a heading before the first private option and
 * places ad slots by counting options.
 */
#include "features/vpn/presentation/server_options.h"

namespace kelvra::vpn {

ServerOption ServerOption::fromProfile(const TransportProfile &profile)
{
    ServerOption option;
    option.profile = profile;
    const std::string region = profile.region.value_or("");
    // With no region, the profile id becomes the city and therefore the title (for example
    // "id-1").
    option.city = region.empty() ? profile.id : cityOf(region);
    if (!region.empty() && region.find('/') != std::string::npos) {
        auto country = countryPartOf(region);
        // The check counts characters, not bytes. A two-character part such as "DE" is treated as
        // a code and leaves countryName empty. "Germany" or a one-character "Ü" becomes the
        // country name.
        if (characterCount(country) != 2) {
            option.countryName = country;
        }
    }
    option.isPrivate = profile.isPrivate;
    option.label = profile.label;
    return option;
}

std::optional<std::string> ServerOption::countryCode() const
{
    return countryCodeOf(profile.region.value_or(""));
}

std::string ServerOption::title() const
{
    if (isPrivate) {
        // An imported link with no label gets this fixed title.
        return label.empty() ? "Someone you know" : label;
    }
    return countryName ? *countryName : city;
}

std::optional<std::string> ServerOption::secondLine() const
{
    if (isPrivate) {
        // For a private option the country is the second line. For example, "Netherlands/Delft"
        // labelled "Mum" gives "Mum" over "Netherlands".
        return countryName;
    }
    // A public option shows its city below only when the country name took the title. For example,
    // "Germany/Berlin" gives "Germany" over "Berlin".
    return countryName ? std::optional<std::string>(city) : std::nullopt;
}

std::vector<ServerListRow> serverListRows(const std::vector<ServerOption> &options, int rowsBetweenAds)
{
    std::vector<ServerListRow> rows;
    bool headingShown = false;
    int adIndex = 0;
    for (int i = 0; i < int(options.size()); ++i) {
        // The heading appears at most once, right before the first private option. Any public
        // options after it follow under the heading.
        if (options[std::size_t(i)].isPrivate && !headingShown) {
            rows.push_back(ServerListRow {ServerListRow::Kind::heading, -1, -1});
            headingShown = true;
        }
        rows.push_back(ServerListRow {ServerListRow::Kind::option, i, -1});
        // Only options are counted, never headings. With the default 6 and seven options, an ad
        // follows option 5, because (5 + 1) % 6 is 0.
        if ((i + 1) % rowsBetweenAds == 0) {
            rows.push_back(ServerListRow {ServerListRow::Kind::adSlot, -1, adIndex++});
        }
    }
    // A list whose length is a multiple of rowsBetweenAds already ends with an ad, so there is no
    // second one. An empty list gets no rows at all. rowsBetweenAds is used as a divisor, so it
    // must be above zero.
    if (!options.empty() && options.size() % std::size_t(rowsBetweenAds) != 0) {
        rows.push_back(ServerListRow {ServerListRow::Kind::adSlot, -1, adIndex++});
    }
    return rows;
}

} // namespace kelvra::vpn
