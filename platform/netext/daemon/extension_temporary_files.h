#pragma once

// The extension keeps its temporary files in a private directory under /tmp
// (com.kelvravpn.app.XrayTunnel-XXXXXX) and removes it when it leaves; one that was killed leaves
// it behind. The service removes such leftovers once no extension runs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvra::netext {

inline constexpr std::string_view extensionTemporaryPrefix = "com.kelvravpn.app.XrayTunnel-";

// Whether a name is one the extension gives its directory: the prefix and six letters or digits.
bool isExtensionTemporaryName(std::string_view name);

struct TemporaryCleanup {
    std::size_t removed = 0; // directories removed whole
    std::string problems; // one line per what could not be done; empty when all went well
};

// Removes every directory directly under `root` that has the extension's name and is owned by
// `uid`, with everything in it. It works as that user (on a thread of its own that takes the
// user's credentials), so it can never remove what the user could not; it never follows a
// symbolic link, leaves every entry of another owner as it is, and goes at most a bounded depth
// and number of entries deep.
TemporaryCleanup removeExtensionTemporaryDirectories(const std::filesystem::path &root, uid_t uid, gid_t gid);

} // namespace kelvra::netext
