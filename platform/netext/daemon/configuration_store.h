#pragma once

// The stored tunnel configurations: one root-only file each, kept in creation order, each
// belonging to the user who first saved it.

#include "kelvra/netext/protocol.h"
#include "kelvra/netext/types.h"
#include "limit_shares.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

enum class StoreError {
    invalid, // the identifier or configuration cannot be stored
    notFound, // no configuration with that identifier
    tooLarge, // the configuration exceeds the size limit
    tooMany, // its owner has as many configurations as they may
    storage, // the file system failed
};

struct StoreFailure {
    StoreError kind = StoreError::storage;
    std::string message;
};

struct StoreLimits {
    std::size_t configurationSize = limits::configurationSize; // one configuration, as JSON text
    std::size_t configurationsPerUser = limits::configurationsPerUser; // root is not counted
    // Owners without an account share one user's allowance (limit_shares.h).
    AccountCheck hasAccount = hasSystemAccount;
};

class ConfigurationStore {
public:
    ConfigurationStore(std::filesystem::path dir, StoreLimits limits = {});

    // Reads every stored configuration; unreadable or oversized files are skipped and reported
    // in problems. False only when the directory cannot be used.
    bool load(std::string &error, std::string &problems);

    // In creation order.
    const std::vector<TunnelConfiguration> &all() const { return configurations_; }
    const TunnelConfiguration *find(const std::string &identifier) const;
    // Who first saved it (configurations stored without an owner belong to root).
    std::optional<uid_t> ownerOf(const std::string &identifier) const;

    // Creates (empty identifier: a fresh one is assigned, owned by owner) or replaces a
    // configuration; a replacement keeps its owner.
    std::optional<TunnelConfiguration> save(TunnelConfiguration configuration, uid_t owner, StoreFailure &failure);
    bool remove(const std::string &identifier, StoreFailure &failure);

private:
    std::filesystem::path fileOf(const std::string &identifier) const;
    std::size_t ownedBy(uid_t owner) const;

    std::filesystem::path dir_;
    StoreLimits limits_;
    std::vector<TunnelConfiguration> configurations_;
    std::vector<std::uint64_t> order_;
    std::vector<uid_t> owners_;
    std::uint64_t nextOrder_ = 1;
};

} // namespace kelvra::netext
