#pragma once

// The root-owned registry of installed extensions: identifier -> executable, approved or not.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kelvra::netext {

class ExtensionRegistry {
public:
    struct Entry {
        std::string executable;
        bool approved = false;
    };

    explicit ExtensionRegistry(std::filesystem::path file);

    bool load(std::string &error);
    const std::map<std::string, Entry> &entries() const { return entries_; }
    const Entry *find(const std::string &identifier) const;

    // Registers or replaces an extension. A changed executable needs approval again.
    bool registerExtension(const std::string &identifier, const std::string &executable, std::string &error);
    bool unregisterExtension(const std::string &identifier, std::string &error);
    bool setApproved(const std::string &identifier, bool approved, std::string &error);

    // The answer to an activation request: "completed", "needsApproval" or "failed:<code>:<text>".
    std::string activationAnswer(const std::string &identifier) const;

private:
    bool store(std::string &error);

    std::filesystem::path file_;
    std::map<std::string, Entry> entries_;
};

// Whether path names an executable the service may run as an extension: absolute, a regular
// file owned by root, writable by nobody else, in directories writable by nobody else.
bool isTrustedExecutable(const std::string &path, std::string &why);

} // namespace kelvra::netext
