/*
 * Keeps tunnel configurations as one JSON file per identifier under dir_, each wrapping the
 * configuration with its creation order and owner uid, and mirrors them in memory as three
 * parallel vectors that share one index. load rebuilds that mirror from disk in order. save and
 * remove write or delete the file first and change memory only once the file system has agreed, so
 * a failure leaves memory as it was. Identifiers are assigned here, and on load they must match
 * the file name.
 */
#include "configuration_store.h"

#include "kelvra/netext/wire.h"
#include "private_file.h"

#include <algorithm>
#include <fcntl.h>
#include <numeric>
#include <random>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// Sixteen random bytes, from /dev/urandom or, when it cannot be opened or read in full, from
// std::random_device. They are printed as uppercase hex in 8-4-4-4-12 groups: 32 digits and 4
// dashes, the 36 characters that save reserves.
std::string freshIdentifier()
{
    unsigned char raw[16];
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::read(fd.get(), raw, sizeof(raw)) != static_cast<ssize_t>(sizeof(raw))) {
        std::random_device device;
        for (auto &b : raw)
            b = static_cast<unsigned char>(device());
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, that is, after hex digits 8, 12, 16 and 20.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}

} // namespace

ConfigurationStore::ConfigurationStore(std::filesystem::path dir, StoreLimits limits)
    : dir_(std::move(dir))
    , limits_(limits)
{
}

std::filesystem::path ConfigurationStore::fileOf(const std::string &identifier) const
{
    return dir_ / (identifier + ".json");
}

bool ConfigurationStore::load(std::string &error, std::string &problems)
{
    // All three vectors are emptied together so their indexes stay aligned even when the directory
    // cannot be used.
    configurations_.clear();
    order_.clear();
    owners_.clear();
    if (!ensureDirectory(dir_, 0700, error)) {
        return false;
    }
    struct Loaded {
        std::uint64_t order;
        uid_t owner;
        TunnelConfiguration configuration;
    };
    std::vector<Loaded> loaded;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_, ec)) {
        // Other entries in the directory are passed over silently and are not reported in
        // problems.
        if (entry.path().extension() != ".json") {
            continue;
        }
        auto text = readPrivateFile(entry.path());
        auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        std::optional<TunnelConfiguration> configuration;
        // The wrapper must be an object with an unsigned order. An owner, when present, must be
        // unsigned too; a missing one is read as 0, root.
        if (json.is_object() && json.contains("order") && json["order"].is_number_unsigned()
            && (!json.contains("owner") || json["owner"].is_number_unsigned())) {
            configuration = configurationFromJson(json["configuration"]);
        }
        // A file whose name is not its identifier plus ".json" is skipped, so save and remove,
        // which derive the path from the identifier, reach the file a loaded entry came from.
        if (!configuration || !isSafeIdentifier(configuration->identifier)
            || entry.path().filename() != configuration->identifier + ".json") {
            problems += "skipped unreadable configuration " + entry.path().string() + "; ";
            continue;
        }
        // Measured on the configuration as re-serialised, the same way save measures it, not on
        // the file's own bytes.
        if (toJson(*configuration).dump().size() > limits_.configurationSize) {
            problems += "skipped configuration " + entry.path().string() + ": larger than "
                + std::to_string(limits_.configurationSize) + " bytes; ";
            continue;
        }
        // A stored tunnel is never shown as running after a load: its status and connection time
        // are reset.
        configuration->status = VpnStatus::disconnected;
        configuration->connectedDateMillis.reset();
        loaded.push_back(
            {json["order"].get<std::uint64_t>(), json.value("owner", uid_t {0}), std::move(*configuration)});
    }
    // Sorting by the stored order restores creation order. nextOrder_ ends one past the highest
    // order seen; for example, orders 3, 7 and 5 leave it at 8.
    std::sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.order < b.order; });
    for (auto &item : loaded) {
        order_.push_back(item.order);
        owners_.push_back(item.owner);
        configurations_.push_back(std::move(item.configuration));
        nextOrder_ = std::max(nextOrder_, item.order + 1);
    }
    return true;
}

const TunnelConfiguration *ConfigurationStore::find(const std::string &identifier) const
{
    auto it = std::find_if(configurations_.begin(), configurations_.end(),
        [&](const TunnelConfiguration &c) { return c.identifier == identifier; });
    return it == configurations_.end() ? nullptr : &*it;
}

std::optional<uid_t> ConfigurationStore::ownerOf(const std::string &identifier) const
{
    const TunnelConfiguration *configuration = find(identifier);
    if (configuration == nullptr) {
        return std::nullopt;
    }
    // The pointer difference from find gives the index shared by the parallel vectors.
    return owners_[static_cast<std::size_t>(configuration - configurations_.data())];
}

std::size_t ConfigurationStore::ownedBy(uid_t owner) const
{
    // Owners are compared by allowance share, not by uid, so every owner mapping to one share
    // counts together.
    const uid_t share = limitShareOf(owner, limits_.hasAccount);
    return static_cast<std::size_t>(std::count_if(
        owners_.begin(), owners_.end(), [&](uid_t other) { return limitShareOf(other, limits_.hasAccount) == share; }));
}

std::optional<TunnelConfiguration> ConfigurationStore::save(
    TunnelConfiguration configuration, uid_t owner, StoreFailure &failure)
{
    // An empty identifier means a new configuration; any other identifier must name an existing
    // entry.
    const bool creating = configuration.identifier.empty();
    std::size_t index = configurations_.size();
    // Reset before measuring and storing, so run state is never written to disk.
    configuration.status = VpnStatus::disconnected;
    configuration.connectedDateMillis.reset();
    // Measured with the longest identifier it can get, so a stored file never exceeds the limit.
    const std::size_t size = toJson(configuration).dump().size() + (creating ? 36 : 0);
    if (size > limits_.configurationSize) {
        failure = {StoreError::tooLarge,
            "the configuration has " + std::to_string(size) + " bytes; at most "
                + std::to_string(limits_.configurationSize) + " are stored"};
        return std::nullopt;
    }
    if (creating) {
        // Root's configurations are never counted against the per-user limit.
        if (owner != 0 && ownedBy(owner) >= limits_.configurationsPerUser) {
            failure = {StoreError::tooMany,
                "a user may keep at most " + std::to_string(limits_.configurationsPerUser)
                    + " configurations; remove one first"};
            return std::nullopt;
        }
        configuration.identifier = freshIdentifier();
    } else {
        if (!isSafeIdentifier(configuration.identifier)) {
            failure = {StoreError::invalid, "invalid configuration identifier"};
            return std::nullopt;
        }
        const TunnelConfiguration *existing = find(configuration.identifier);
        if (existing == nullptr) {
            failure = {StoreError::notFound, "no configuration " + configuration.identifier};
            return std::nullopt;
        }
        index = static_cast<std::size_t>(existing - configurations_.data());
        // For a replacement the owner argument is overwritten with the stored owner.
        owner = owners_[index];
    }
    // A replacement keeps its order, so its place in all() does not move.
    const std::uint64_t order = creating ? nextOrder_ : order_[index];
    nlohmann::json stored {{"order", order}, {"owner", owner}, {"configuration", toJson(configuration)}};
    std::string error;
    // The file is written before memory changes. When the write fails the store is untouched and
    // nextOrder_ is not consumed.
    if (!writePrivateFile(fileOf(configuration.identifier), stored.dump(), error)) {
        failure = {StoreError::storage, error};
        return std::nullopt;
    }
    if (creating) {
        ++nextOrder_;
        order_.push_back(order);
        owners_.push_back(owner);
        configurations_.push_back(configuration);
    } else {
        configurations_[index] = configuration;
    }
    return configuration;
}

bool ConfigurationStore::remove(const std::string &identifier, StoreFailure &failure)
{
    const TunnelConfiguration *existing = find(identifier);
    if (existing == nullptr) {
        failure = {StoreError::notFound, "no configuration " + identifier};
        return false;
    }
    const auto index = static_cast<std::ptrdiff_t>(existing - configurations_.data());
    std::error_code ec;
    // std::filesystem::remove reports no error for a missing file, so an entry whose file has
    // already gone is still removed from memory.
    std::filesystem::remove(fileOf(identifier), ec);
    if (ec) {
        failure = {StoreError::storage, "cannot remove configuration " + identifier + ": " + ec.message()};
        return false;
    }
    // The same index is erased from all three vectors to keep them aligned.
    order_.erase(order_.begin() + index);
    owners_.erase(owners_.begin() + index);
    configurations_.erase(configurations_.begin() + index);
    return true;
}

} // namespace kelvra::netext
