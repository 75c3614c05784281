#pragma once

// The stored tunnel configurations: one root-only file each, kept in creation order.

#include "kelvra/netext/types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::netext {

class ConfigurationStore {
public:
    explicit ConfigurationStore(std::filesystem::path dir);

    // Reads every stored configuration; unreadable files are skipped and reported in error.
    bool load(std::string &error);

    // In creation order.
    const std::vector<TunnelConfiguration> &all() const { return configurations_; }
    const TunnelConfiguration *find(const std::string &identifier) const;

    // Creates (empty identifier: a fresh one is assigned) or replaces a configuration.
    std::optional<TunnelConfiguration> save(TunnelConfiguration configuration, std::string &error);
    bool remove(const std::string &identifier, std::string &error);

private:
    std::filesystem::path fileOf(const std::string &identifier) const;

    std::filesystem::path dir_;
    std::vector<TunnelConfiguration> configurations_;
    std::vector<std::uint64_t> order_;
    std::uint64_t nextOrder_ = 1;
};

} // namespace kelvra::netext
