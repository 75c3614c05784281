#pragma once

// The secrets a configuration holds (user ids, passwords, private and pre-shared keys), and their
// removal from the engine's output before a line reaches a log or an error text.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::xraycore {

// Every text value of a secret field, at any depth, in lists too.
std::vector<std::string> configurationSecrets(const nlohmann::ordered_json &configuration);

class SecretScrubber {
public:
    SecretScrubber() = default;
    explicit SecretScrubber(const std::vector<std::string> &secrets);

    // The line with every form of every secret (as written, in another case, a user id with or
    // without its dashes, JSON-escaped) replaced by "[secret]".
    std::string scrub(std::string line) const;

private:
    std::vector<std::string> forms_; // lower case, longest first
};

} // namespace kelvra::xraycore
