#pragma once

// Which engine executable runs the core, and how it is driven.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::xraycore {

struct Engine {
    enum class Kind { xray, v2ray };
    Kind kind = Kind::v2ray;
    std::string path;
    std::string controlPath; // the statistics client: v2ctl beside v2ray, xray itself
    std::string version; // the first line of its version answer
};

// The engine's path: KELVRA_XRAY_ENGINE, else the deployment setting, else `xray` on PATH, else
// Debian's v2ray.
std::string engineCandidatePath();

// The engine at `path`, its kind read from its version answer; nothing (with `error`) when it is not
// an engine this adapter drives.
std::optional<Engine> identifyEngine(const std::string &path, std::string *error);

// The fixed environment of every engine run; GOMEMLIMIT when a memory limit is set.
std::vector<std::string> engineEnvironment(const std::optional<std::string> &memoryLimit);

std::vector<std::string> runArguments(const Engine &engine);
std::vector<std::string> statsArguments(const Engine &engine, const std::string &server, const std::string &pattern);

} // namespace kelvra::xraycore
