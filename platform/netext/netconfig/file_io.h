#pragma once

// File helpers for the service's own files and resolv.conf: whole-file reads, and writes that
// replace a path atomically (a temporary file in the same directory, synced, then renamed).

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kelvra::netext {

// Reads the whole file without following a final symbolic link; 0 or an errno value.
int readFile(const std::filesystem::path &path, std::string &content);

// Reads an open file whole, from its start whatever its offset; 0 or an errno value.
int readOpenFile(int fd, std::string &content);

// Who a written file belongs to.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Writes content to a new file beside path with the given mode (and owner, when one is given) and
// renames it over path (replacing a symbolic link itself, never writing through it); 0 or an
// errno value.
int writeFileAtomically(
    const std::filesystem::path &path, const std::string &content, unsigned mode, const FileOwner *owner = nullptr);

// Like writeFileAtomically, but the new file is made at `displaced` (beside path) and the two
// trade places in one step: displaced then names what was replaced (exchanged set; the caller
// reads and removes it), or nothing when nothing stood at path. Nobody's rename between a look at
// path and the write is lost. Where the filesystem cannot exchange names (EINVAL, ENOSYS,
// EOPNOTSUPP), what stands at path is linked (or moved) to displaced and the new file renamed
// over path. 0 or an errno value.
int exchangeFileAtomically(const std::filesystem::path &path, const std::string &content, unsigned mode,
    const std::filesystem::path &displaced, bool &exchanged);

// The renames with flags go through this; tests put their own in place to play a filesystem that
// lacks one. nullptr restores the system's.
using RenameAt2 = int (*)(int fromDirectory, const char *from, int toDirectory, const char *to, unsigned flags);
void setRenameForTesting(RenameAt2 rename);

// Syncs the directory holding path (a rename or removal in it lasts); 0 or an errno value.
int syncDirectoryOf(const std::filesystem::path &path);

// Makes path a symbolic link to target, atomically replacing what is there; 0 or an errno value.
int replaceWithSymlink(const std::filesystem::path &path, const std::string &target);

} // namespace kelvra::netext
