#pragma once

// Root-only files of the service's state directory: written atomically with mode 0600.

#include <filesystem>
#include <optional>
#include <string>

namespace kelvra::netext {

// Creates dir with the given mode when it is missing (its parent must exist). An existing
// directory is left as it is: the service never changes a directory it did not create.
bool ensureDirectory(const std::filesystem::path &dir, unsigned mode, std::string &error);

// Writes text to path through a temporary file in the same directory, fsynced and renamed.
bool writePrivateFile(const std::filesystem::path &path, const std::string &text, std::string &error);

// Reads a regular file without following a symbolic link; nothing when absent or unreadable.
std::optional<std::string> readPrivateFile(const std::filesystem::path &path);

} // namespace kelvra::netext
