#pragma once

// What the applier has changed on the machine, item by item, and the file that records it before
// each change, so that a later run can undo what a crashed one left behind.

#include "kelvra/netext/network_plan.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace kelvra::netext {

// How resolv.conf stood before we replaced it.
struct ResolvConfBackup {
    bool existed = false;
    std::optional<std::string> symlinkTarget; // it was a symbolic link to this
    std::string content; // otherwise its bytes
    unsigned mode = 0644;
    std::optional<uid_t> owner; // a file's owner and group (none in a state file of an older run)
    std::optional<gid_t> group;

    bool operator==(const ResolvConfBackup &) const = default;
};

struct LinkItem {
    std::string name;
    bool operator==(const LinkItem &) const = default;
};
struct AddressItem {
    Ipv4Prefix address;
    bool operator==(const AddressItem &) const = default;
};
struct RouteItem {
    PlannedRoute route;
    bool operator==(const RouteItem &) const = default;
};
struct RuleItem {
    PlannedRule rule;
    bool operator==(const RuleItem &) const = default;
};
struct ResolvedDnsItem {
    int linkIndex = 0;
    PlannedDns dns;
    bool operator==(const ResolvedDnsItem &) const = default;
};
struct ResolvConfItem {
    std::string path;
    ResolvConfBackup backup;
    std::string written; // what we put there; restoring happens only while it still reads so
    PlannedDns dns;
    bool operator==(const ResolvConfItem &) const = default;
};

using AppliedItem = std::variant<LinkItem, AddressItem, RouteItem, RuleItem, ResolvedDnsItem, ResolvConfItem>;

class AppliedStateFile {
public:
    explicit AppliedStateFile(std::filesystem::path path);

    // Replaces the file with these items (0600, written atomically); an errno value on failure.
    int save(const std::vector<AppliedItem> &items) const;

    enum class Load { absent, loaded, unreadable };
    Load load(std::vector<AppliedItem> &items) const;

    // Removes the file, or moves an unreadable one aside so it is kept for inspection.
    void remove() const;
    void setAside() const;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace kelvra::netext
