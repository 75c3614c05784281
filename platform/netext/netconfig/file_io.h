#pragma once

// File helpers for the service's own files and resolv.conf: whole-file reads, and writes that
// replace a path atomically (a temporary file in the same directory, synced, then renamed).

#include <filesystem>
#include <string>

namespace kelvra::netext {

// Reads the whole file without following a final symbolic link; 0 or an errno value.
int readFile(const std::filesystem::path &path, std::string &content);

// Reads an open file whole, from its start whatever its offset; 0 or an errno value.
int readOpenFile(int fd, std::string &content);

// Writes content to a new file beside path with the given mode and renames it over path
// (replacing a symbolic link itself, never writing through it); 0 or an errno value.
int writeFileAtomically(const std::filesystem::path &path, const std::string &content, unsigned mode);

// Like writeFileAtomically, but the new file and what stood at path trade places in one step:
// displaced then names what was replaced (beside path; the caller reads and removes it), or is
// empty when nothing was there. Nobody's rename between a look at path and the write is lost.
int exchangeFileAtomically(
    const std::filesystem::path &path, const std::string &content, unsigned mode, std::filesystem::path &displaced);

// Makes path a symbolic link to target, atomically replacing what is there; 0 or an errno value.
int replaceWithSymlink(const std::filesystem::path &path, const std::string &target);

} // namespace kelvra::netext
