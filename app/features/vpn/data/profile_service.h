#pragma once

// The one source of connectable servers: registers the device once to obtain its token, fetches
// the backend's profiles, falls back to the last good answer kept in the preferences, and
// appends the servers imported from links. No operation fails: each failure ends in a fallback.

#include "features/importserver/imported_servers.h"
#include "features/vpn/data/change_notifier.h"
#include "features/vpn/data/rest_body.h"
#include "features/vpn/domain/transport_profile.h"
#include "kelvra/async/task.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {
class Preferences;
}

namespace kelvra::vpn {

class ProfileService {
public:
    // The device's time-zone name, or an empty text while none is known.
    using TimeZoneProvider = std::function<std::string()>;

    // The client and the preferences must outlive the service.
    ProfileService(RestClient &client, Preferences &preferences, TimeZoneProvider timeZone);

    // The backend's profiles (live, else cached) followed by the imported ones.
    QCoro::Task<std::vector<TransportProfile>> fetchProfiles();
    // The device token, registering the device first when none is stored. A caller that comes
    // while a registration is under way joins it.
    QCoro::Task<std::optional<std::string>> ensureRegistered();
    // The stored token, without any request.
    std::optional<std::string> token() const;
    // The backend part as the cache holds it (empty when missing or unreadable), without a request.
    std::vector<TransportProfile> cachedProfiles() const;

    // The last live answer's "update" member (nothing until one arrives, or when it had none).
    ChangeNotifier<std::optional<Json>> &updateJson() { return updateJson_; }
    importserver::ImportedServers &importedServers() { return imported_; }

private:
    QCoro::Task<std::optional<std::string>> registerDevice();
    QCoro::Task<std::vector<TransportProfile>> fetchBackendProfiles();

    importserver::ImportedServers imported_;
    RestClient &client_;
    Preferences &preferences_;
    TimeZoneProvider timeZone_;
    ChangeNotifier<std::optional<Json>> updateJson_;
    async::SingleFlight<std::optional<std::string>> registration_;
};

} // namespace kelvra::vpn
