#pragma once

// Starts an extension executable as the unprivileged extension user, with its end of the
// private socketpair as descriptor 3.

#include "kelvra/netext/wire.h"

#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

// The descriptor number and environment variable through which an extension finds its channel.
inline constexpr int extensionChannelFd = 3;
inline constexpr const char *extensionChannelVariable = "KELVRA_NETEXT_FD";
inline constexpr rlim_t extensionOpenFileLimit = 65535;

struct ExtensionIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> supplementaryGroups;
};

struct ExtensionProcess {
    pid_t pid = -1;
    UniqueFd pidfd; // readable once the process has ended
};

// Starts executable as the first process of a new PID namespace, so every process it leaves
// behind ends with it. The child dies with the calling thread (PR_SET_PDEATHSIG),
// holds no capabilities, may open 65535 files and inherits nothing but the channel.
std::optional<ExtensionProcess> launchExtension(
    const std::string &executable, const ExtensionIdentity &identity, int channelFd, std::string &error);

// Whether a group gives more than an extension may hold: root's group, an administrative group
// (sudo, adm, shadow, disk and the like), or a user's own group (a group named after an account
// other than extensionUid that has it as its primary group).
bool isPrivilegedGroup(gid_t gid, uid_t extensionUid);

// The groups an extension runs with: its primary group, and the authorised group (which owns
// the application-group containers) unless that group is a privileged one. Nothing, with error
// set, when the primary group itself is privileged.
std::optional<ExtensionIdentity> extensionIdentity(uid_t uid, gid_t gid, gid_t authorisedGroup, std::string &error);

// Resolves a user given by name or number to its uid and primary gid.
bool resolveUser(const std::string &user, uid_t &uid, gid_t &gid, std::string &error);
// Resolves a group given by name or number.
bool resolveGroup(const std::string &group, gid_t &gid, std::string &error);

} // namespace kelvra::netext
