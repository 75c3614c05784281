/*
 * Keeps the registered extensions, each an identifier with an executable path and an approval
 * flag, in memory and in a private JSON file. load replaces the map from the file; registering,
 * unregistering and approving edit the map and rewrite the whole file through store.
 * activationAnswer turns an entry into an activation reply, running isTrustedExecutable again,
 * since the executable or its directories may change after registration.
 */
#include "extension_registry.h"

#include "kelvra/netext/types.h"
#include "private_file.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

ExtensionRegistry::ExtensionRegistry(std::filesystem::path file)
    : file_(std::move(file))
{
}

bool ExtensionRegistry::load(std::string &error)
{
    // Cleared first, so a failed load leaves an empty map rather than the old one.
    entries_.clear();
    struct stat st { };
    // lstat does not follow links, so a link to a regular file is refused; a missing file fails
    // lstat and passes on to the read below.
    if (::lstat(file_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "the extension registry " + file_.string() + " is not a regular file (a symbolic link?); refusing it";
        return false;
    }
    auto text = readPrivateFile(file_);
    if (!text) {
        return true; // nothing registered yet
    }
    // With exceptions off, bad text gives a discarded value, which fails is_object.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("extensions") || !json["extensions"].is_object()) {
        error = "unreadable extension registry " + file_.string();
        return false;
    }
    // Entries with an unsafe identifier or without a string executable are skipped rather than
    // failing the load; a missing approved counts as false.
    for (const auto &[identifier, value] : json["extensions"].items()) {
        if (!isSafeIdentifier(identifier) || !value.is_object() || !value.contains("executable")
            || !value["executable"].is_string()) {
            continue;
        }
        entries_[identifier] = Entry {value["executable"].get<std::string>(), value.value("approved", false)};
    }
    return true;
}

const ExtensionRegistry::Entry *ExtensionRegistry::find(const std::string &identifier) const
{
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : &it->second;
}

bool ExtensionRegistry::store(std::string &error)
{
    nlohmann::json extensions = nlohmann::json::object();
    for (const auto &[identifier, entry] : entries_) {
        extensions[identifier] = {{"executable", entry.executable}, {"approved", entry.approved}};
    }
    return writePrivateFile(file_, nlohmann::json {{"extensions", extensions}}.dump(2), error);
}

// Approval survives re-registration only when the executable is unchanged: approved a at /opt/x
// registered again at /opt/x stays approved, at /opt/y becomes unapproved. The map changes before
// store, so it holds the new entry even when the write reports an error.
bool ExtensionRegistry::registerExtension(
    const std::string &identifier, const std::string &executable, std::string &error)
{
    if (!isSafeIdentifier(identifier)) {
        error = "invalid extension identifier";
        return false;
    }
    if (!isTrustedExecutable(executable, error)) {
        return false;
    }
    auto previous = entries_.find(identifier);
    const bool approved
        = previous != entries_.end() && previous->second.executable == executable && previous->second.approved;
    entries_[identifier] = Entry {executable, approved};
    return store(error);
}

bool ExtensionRegistry::unregisterExtension(const std::string &identifier, std::string &error)
{
    // An unknown identifier is an error and leaves the file untouched.
    if (entries_.erase(identifier) == 0) {
        error = "extension " + identifier + " is not registered";
        return false;
    }
    return store(error);
}

bool ExtensionRegistry::setApproved(const std::string &identifier, bool approved, std::string &error)
{
    auto it = entries_.find(identifier);
    if (it == entries_.end()) {
        error = "extension " + identifier + " is not registered";
        return false;
    }
    it->second.approved = approved;
    return store(error);
}

// Failures read failed:code:message, with code 1 for a bad or unknown identifier and code 2 when
// the executable no longer passes the trust check; otherwise the stored flag picks completed or
// needsApproval.
std::string ExtensionRegistry::activationAnswer(const std::string &identifier) const
{
    if (!isSafeIdentifier(identifier)) {
        return "failed:1:Invalid extension identifier";
    }
    const Entry *entry = find(identifier);
    if (entry == nullptr) {
        return "failed:1:Extension " + identifier + " is not installed";
    }
    std::string why;
    if (!isTrustedExecutable(entry->executable, why)) {
        return "failed:2:" + why;
    }
    return entry->approved ? "completed" : "needsApproval";
}

bool isTrustedExecutable(const std::string &path, std::string &why)
{
    const std::filesystem::path p(path);
    // The path must already be normal: /usr/bin/../x or /usr/./x is refused, not cleaned up.
    if (!p.is_absolute() || p.lexically_normal() != p) {
        why = "extension executable must be an absolute, normalised path: " + path;
        return false;
    }
    struct stat st { };
    // lstat, so a symbolic link is refused even when its target would pass.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "extension executable is missing or not a regular file: " + path;
        return false;
    }
    // Root must own it, no group or other write bit may be set, and the owner execute bit must be.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & S_IXUSR) == 0) {
        why = "extension executable must be root-owned, executable and writable by root only: " + path;
        return false;
    }
    // Each directory up to / must be root-owned and not writable by group or others unless sticky,
    // where others may add entries but not rename or remove root's.
    for (std::filesystem::path dir = p.parent_path();; dir = dir.parent_path()) {
        struct stat ds { };
        if (::stat(dir.c_str(), &ds) != 0 || ds.st_uid != 0
            || ((ds.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (ds.st_mode & S_ISVTX) == 0)) {
            why = "extension executable lies in a directory others may change: " + dir.string();
            return false;
        }
        // The parent of / is / itself, so the loop ends once the root is checked.
        if (dir == dir.root_path()) {
            break;
        }
    }
    return true;
}

} // namespace kelvra::netext
