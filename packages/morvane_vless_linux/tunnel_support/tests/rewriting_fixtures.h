#pragma once

// The rewriting's golden fixtures: <name>.input.json beside <name>.expected.json, which holds
// {"config": rewritten configuration, "messages": [...], "proxyUsesXhttp": bool}.
// KELVRA_UPDATE_GOLDEN=1 rewrites the expected files from the current output (review the diff).

#include "tunnel_config_preparer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvane_vless_linux::testing {

inline std::filesystem::path rewritingFixtureDir()
{
    return REWRITING_FIXTURE_DIR;
}

inline std::vector<std::string> rewritingFixtureNames()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(rewritingFixtureDir())) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".input.json";
        if (file.size() > suffix.size() && file.ends_with(suffix)) {
            names.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixtures' resolver: the test's server name resolves, nothing else does.
inline std::optional<std::string> fixtureResolver(const std::string &host)
{
    if (host == "vpn.example.test") {
        return std::string("198.51.100.7");
    }
    return std::nullopt;
}

} // namespace morvane_vless_linux::testing
