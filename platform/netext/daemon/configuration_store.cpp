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
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}

} // namespace

ConfigurationStore::ConfigurationStore(std::filesystem::path dir)
    : dir_(std::move(dir))
{
}

std::filesystem::path ConfigurationStore::fileOf(const std::string &identifier) const
{
    return dir_ / (identifier + ".json");
}

bool ConfigurationStore::load(std::string &error)
{
    configurations_.clear();
    order_.clear();
    if (!ensureDirectory(dir_, 0700, error)) {
        return false;
    }
    std::vector<std::pair<std::uint64_t, TunnelConfiguration>> loaded;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_, ec)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        auto text = readPrivateFile(entry.path());
        auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        std::optional<TunnelConfiguration> configuration;
        if (json.is_object() && json.contains("order") && json["order"].is_number_unsigned()) {
            configuration = configurationFromJson(json["configuration"]);
        }
        if (!configuration || !isSafeIdentifier(configuration->identifier)
            || entry.path().filename() != configuration->identifier + ".json") {
            error += "skipped unreadable configuration " + entry.path().string() + "; ";
            continue;
        }
        configuration->status = VpnStatus::disconnected;
        configuration->connectedDateMillis.reset();
        loaded.emplace_back(json["order"].get<std::uint64_t>(), std::move(*configuration));
    }
    std::sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[order, configuration] : loaded) {
        order_.push_back(order);
        configurations_.push_back(std::move(configuration));
        nextOrder_ = std::max(nextOrder_, order + 1);
    }
    return true;
}

const TunnelConfiguration *ConfigurationStore::find(const std::string &identifier) const
{
    auto it = std::find_if(configurations_.begin(), configurations_.end(),
        [&](const TunnelConfiguration &c) { return c.identifier == identifier; });
    return it == configurations_.end() ? nullptr : &*it;
}

std::optional<TunnelConfiguration> ConfigurationStore::save(TunnelConfiguration configuration, std::string &error)
{
    const bool creating = configuration.identifier.empty();
    std::size_t index = configurations_.size();
    if (creating) {
        configuration.identifier = freshIdentifier();
    } else {
        if (!isSafeIdentifier(configuration.identifier)) {
            error = "invalid configuration identifier";
            return std::nullopt;
        }
        auto it = std::find_if(configurations_.begin(), configurations_.end(),
            [&](const TunnelConfiguration &c) { return c.identifier == configuration.identifier; });
        if (it == configurations_.end()) {
            error = "no configuration " + configuration.identifier;
            return std::nullopt;
        }
        index = static_cast<std::size_t>(it - configurations_.begin());
    }
    configuration.status = VpnStatus::disconnected;
    configuration.connectedDateMillis.reset();
    const std::uint64_t order = creating ? nextOrder_ : order_[index];
    nlohmann::json stored {{"order", order}, {"configuration", toJson(configuration)}};
    if (!writePrivateFile(fileOf(configuration.identifier), stored.dump(), error)) {
        return std::nullopt;
    }
    if (creating) {
        ++nextOrder_;
        order_.push_back(order);
        configurations_.push_back(configuration);
    } else {
        configurations_[index] = configuration;
    }
    return configuration;
}

bool ConfigurationStore::remove(const std::string &identifier, std::string &error)
{
    auto it = std::find_if(configurations_.begin(), configurations_.end(),
        [&](const TunnelConfiguration &c) { return c.identifier == identifier; });
    if (it == configurations_.end()) {
        error = "no configuration " + identifier;
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(fileOf(identifier), ec);
    if (ec) {
        error = "cannot remove configuration " + identifier + ": " + ec.message();
        return false;
    }
    order_.erase(order_.begin() + (it - configurations_.begin()));
    configurations_.erase(it);
    return true;
}

} // namespace kelvra::netext
