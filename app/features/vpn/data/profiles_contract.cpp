/*
 * Validates and converts the backend profiles answer. The answer must be an object with a
 * supported integer version, a "profiles" array and ISO date-time "issuedAt" and "expiresAt"
 * members. Each entry is turned into a TransportProfile or dropped when its kind is unknown or it
 * lacks a config object. Any wrong-typed or missing required member throws ProfilesFormatError,
 * rejecting the whole answer, while an unknown version throws UnsupportedContractVersion.
 */
#include "features/vpn/data/profiles_contract.h"

#include "kelvra/system/bounded_json.h"

#include <QDateTime>
#include <QString>
#include <cmath>
#include <set>

namespace kelvra::vpn {

namespace {

// Only answers whose version is in this set are accepted; a missing version reads as 0 and is
// rejected.
const std::set<std::int64_t> supportedVersions {1};

[[noreturn]] void formatError(const std::string &message)
{
    throw ProfilesFormatError(message);
}

// A date and a time of day: Qt's ISO parser also takes a date alone ("2026-12-14") and reads it
// as midnight, so the time after the date's ten characters is required.
bool isIsoDateTime(const std::string &text)
{
    constexpr std::size_t dateLength = 10; // YYYY-MM-DD
    // For "2026-12-14" the size is 10, so it fails here. "2026-12-14T08:00:00Z" passes to Qt's
    // parser.
    if (text.size() <= dateLength || text[dateLength] != 'T') {
        return false;
    }
    const auto parsed = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    return parsed.isValid();
}

const Json *member(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string requiredText(const Json &entry, const char *key)
{
    const auto *value = member(entry, key);
    if (value == nullptr || !value->is_string()) {
        formatError(std::string("profile \"") + key + "\" missing or not a string");
    }
    return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json &entry, const char *key)
{
    const auto *value = member(entry, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        formatError(std::string("profile \"") + key + "\" is not a string");
    }
    return value->get<std::string>();
}

} // namespace

UnsupportedContractVersion::UnsupportedContractVersion(std::int64_t version)
    : std::runtime_error("UnsupportedContractVersion(" + std::to_string(version) + "): update the app to connect")
    , version_(version)
{
}

std::optional<ServerProfile> ServerProfile::fromJson(const Json &entry)
{
    // The drop checks run before the required-member checks. An entry with an unknown kind or no
    // config object is skipped even if it also lacks "id" or "host", but a kind that is present
    // with a non-string type rejects the answer.
    const auto *kindValue = member(entry, "kind");
    if (kindValue != nullptr && !kindValue->is_null() && !kindValue->is_string()) {
        formatError("profile \"kind\" is not a string");
    }
    std::optional<TransportKind> kind;
    if (kindValue != nullptr && kindValue->is_string()) {
        // A null kind leaves kind empty, so the entry is dropped.
        kind = kindFromName(kindValue->get_ref<const std::string &>());
    }
    if (!kind) {
        return std::nullopt;
    }
    const auto *config = member(entry, "config");
    if (config == nullptr || !config->is_object()) {
        return std::nullopt;
    }
    TransportProfile profile;
    profile.kind = *kind;
    profile.id = requiredText(entry, "id");
    profile.host = requiredText(entry, "host");
    const auto *port = member(entry, "port");
    if (port == nullptr || !port->is_number()) {
        formatError("profile \"port\" missing or not a number");
    }
    profile.sni = optionalText(entry, "sni");
    profile.region = optionalText(entry, "region");
    // A null "private" keeps the profile's default value, and only a non-null non-bool raises.
    if (const auto *isPrivate = member(entry, "private"); isPrivate != nullptr && !isPrivate->is_null()) {
        if (!isPrivate->is_boolean()) {
            formatError("profile \"private\" is not a bool");
        }
        profile.isPrivate = isPrivate->get<bool>();
    }
    // A missing or null label becomes an empty text.
    profile.label = optionalText(entry, "label").value_or("");
    profile.config = *config;
    return ServerProfile {std::move(profile)};
}

std::vector<TransportProfile> ProfilesResponse::transportProfiles() const
{
    std::vector<TransportProfile> result;
    result.reserve(profiles.size());
    for (const auto &entry : profiles) {
        result.push_back(entry.profile);
    }
    return result;
}

ProfilesResponse ProfilesResponse::fromJson(const Json &answer)
{
    if (!answer.is_object()) {
        formatError("profiles answer is not a JSON object");
    }
    std::int64_t version = 0;
    if (const auto *value = member(answer, "version"); value != nullptr) {
        if (!value->is_number()) {
            formatError("\"version\" is not a number");
        }
        // A fractional or unsigned number is truncated through double: 1.7 reads as 1. A value
        // that is not finite or has magnitude from 9e18 up becomes 0, and so is rejected.
        const double whole = std::trunc(value->get<double>());
        version = std::isfinite(whole) && std::fabs(whole) < 9.0e18 ? static_cast<std::int64_t>(whole) : 0;
        // Signed integers are re-read exactly, avoiding double rounding for large values.
        if (value->is_number_integer() && !value->is_number_unsigned()) {
            version = value->get<std::int64_t>();
        }
    }
    if (!supportedVersions.contains(version)) {
        throw UnsupportedContractVersion(version);
    }
    const auto *profiles = member(answer, "profiles");
    if (profiles == nullptr || !profiles->is_array()) {
        formatError("profiles missing or not a list");
    }
    // Both timestamps are only validated; neither is kept in the response.
    for (const char *key : {"issuedAt", "expiresAt"}) {
        const auto *value = member(answer, key);
        if (value == nullptr || !value->is_string() || !isIsoDateTime(value->get<std::string>())) {
            formatError(std::string("\"") + key + "\" missing or not an ISO-8601 date-time");
        }
    }
    ProfilesResponse response;
    // A null "update" is treated like an absent one.
    if (const auto *update = member(answer, "update"); update != nullptr && !update->is_null()) {
        response.update = *update;
    }
    for (const auto &element : *profiles) {
        // A non-object element rejects the whole answer, whereas an object entry that fromJson
        // declines is just skipped.
        if (!element.is_object()) {
            formatError("profile entry is not a JSON object");
        }
        if (auto entry = ServerProfile::fromJson(element)) {
            response.profiles.push_back(std::move(*entry));
        }
    }
    return response;
}

ProfilesResponse ProfilesResponse::parse(const std::string &text)
{
    // The bounded parser can report failure as a discarded value, which is rejected here alongside
    // non-object JSON.
    const Json decoded = kelvra::json::parseBounded<Json>(text);
    if (decoded.is_discarded() || !decoded.is_object()) {
        formatError("profiles answer is not a JSON object");
    }
    return fromJson(decoded);
}

} // namespace kelvra::vpn
