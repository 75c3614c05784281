#include "features/importserver/imported_servers.h"

#include "core/preference_keys.h"
#include "features/importserver/vless_link.h"
#include "kelvra/system/preferences.h"

namespace kelvra::importserver {

namespace {

// Uses the same Unicode blank trimming as parseVlessLink, so the stored text is exactly what was
// parsed.
std::string trimmed(std::string_view text)
{
    return withoutSurroundingBlanks(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).toStdString();
}

} // namespace

ImportedServers::ImportedServers(Preferences &preferences)
    : preferences_(preferences)
{
}

std::vector<std::string> ImportedServers::links() const
{
    // A missing key reads as an empty list.
    return preferences_.getStringList(app::preference_keys::importedLinks).value_or(std::vector<std::string> {});
}

std::vector<vpn::TransportProfile> ImportedServers::profiles() const
{
    std::vector<vpn::TransportProfile> result;
    for (const auto &link : links()) {
        if (auto profile = parseVlessLink(link)) {
            result.push_back(std::move(*profile));
        }
    }
    return result;
}

std::optional<vpn::TransportProfile> ImportedServers::add(std::string_view link)
{
    auto profile = parseVlessLink(link);
    if (!profile) {
        return std::nullopt;
    }
    std::vector<std::string> updated;
    // Stored links that no longer parse are kept. Only a link whose id ("link-" plus host and
    // port) matches is dropped, so a new a.example:443 link removes an older one whatever its
    // parameters.
    for (auto &stored : links()) {
        const auto storedProfile = parseVlessLink(stored);
        if (!storedProfile || storedProfile->id != profile->id) {
            updated.push_back(std::move(stored));
        }
    }
    updated.push_back(trimmed(link));
    preferences_.setStringList(app::preference_keys::importedLinks, std::move(updated));
    return profile;
}

} // namespace kelvra::importserver
