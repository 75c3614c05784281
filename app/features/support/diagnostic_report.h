#pragma once

// The support report: a plain text the user reads word for word before it is sent. Nothing of it
// is stored.

#include "features/support/egress_check.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::support {

struct DiagnosticReport {
    std::string version;
    std::string build;
    std::string os;
    std::string timeZone;
    std::string locale;
    std::optional<std::string> profileId;
    std::optional<std::string> region;
    std::optional<std::chrono::seconds> connectedFor;
    std::optional<double> tunnelMbps;
    std::optional<std::string> ipv4Address;
    std::optional<std::string> ipv4Country;
    std::optional<std::string> ipv6Address;
    std::optional<std::string> ipv6Country;
    std::optional<std::string> note;

    DiagnosticReport copyWith(std::optional<std::string> newNote) const;
    // Takes the address and country of both legs.
    void setEgress(const EgressResult &result);

    std::string render() const;
};

// "hh:mm:ss", each part at least two digits; hours may grow past two.
std::string clockText(std::chrono::seconds duration);

// The operating system as the report names it: "linux", the distribution's PRETTY_NAME from an
// os-release text (or "Linux" without one) and the kernel release. Control characters and
// over-long values are cut.
std::string linuxOsText(std::string_view osRelease, std::string_view kernelRelease);
// The same for this computer, from /etc/os-release (else /usr/lib/os-release) and uname.
std::string currentOsText();

} // namespace kelvra::support
