#pragma once

// The application-group containers under the service's state directory: one directory per
// allowed group identifier, root's and the authorised group's and sticky, so members share it
// and none of them can rename or replace another's files. It is not set-group-ID (the unit lets
// the service set no such bit): the files the extension writes there are made for it by the
// service, with the authorised group, readable by the extension's user alone.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

// The files the extension writes in a container: its debug log and its forwarder's log.
inline const std::vector<std::string> extensionContainerFiles {
    "morvane_vless_tunnel_debug.log", "fwd-socks5-tunnel.log"};

// Makes base/group (base is made 0755 when missing) and gives it to root and group with mode
// 01770, working on the open directory, so no capability beyond CHOWN is needed; a directory an
// earlier run left without any access is repaired. The container's path, or nothing with error
// set.
std::optional<std::filesystem::path> prepareContainer(
    const std::filesystem::path &base, const std::string &group, gid_t authorisedGroup, std::string &error);

// What becomes of the lines in the extension's own files.
enum class ExtensionFileLines {
    kept, // the files are made private and keep what they hold
    dropped, // every file starts empty: a session's lines are never shown to the next session's owner
};

// Makes each of files in an existing container the extension's own: a file
// another user made (or anything but a regular file) is set aside as "<name>.set-aside" (or
// "<name>.set-aside.<random>" when that name is taken) and an empty one is made in its place,
// owned by extensionUid and the container's group, mode 0600; an extension's file open to others
// is made 0600, and with lines dropped an extension's file is replaced by an empty one (a process
// still writing to the old file writes to one nobody finds any more). A container that does not
// exist is left alone. Problems are returned as text, one per line.
std::string renewExtensionFiles(const std::filesystem::path &container, uid_t extensionUid, gid_t group,
    ExtensionFileLines lines = ExtensionFileLines::kept,
    const std::vector<std::string> &files = extensionContainerFiles);

} // namespace kelvra::netext
