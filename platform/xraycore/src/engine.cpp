/*
 * Finds the proxy engine executable and tells Xray from V2Ray by the first line of its version
 * answer. It also builds the fixed environment and the argument lists used to run the engine and
 * to query its statistics. engineCandidatePath picks a path, identifyEngine runs that path to make
 * an Engine, and runArguments and statsArguments then read the Engine's kind and control path.
 * Version runs use the same pared-down environment as real runs.
 */
#include "engine.h"

#include "engine_process.h"
#include "kelvra/deployment_settings.h"
#include "stats_text.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace kelvra::xraycore {
namespace {

constexpr const char *debianV2ray = "/usr/bin/v2ray";
constexpr std::chrono::milliseconds versionLimit {5000};

// Filesystem errors are dropped, so a path that cannot be examined simply counts as not
// executable.
bool isExecutableFile(const std::string &path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// Skips lines holding only spaces or tabs. A run with no other line yields an empty string.
std::string firstLine(const RunResult &run)
{
    for (const auto &line : run.lines) {
        if (line.find_first_not_of(" \t") != std::string::npos) {
            return line;
        }
    }
    return {};
}

} // namespace

std::string engineCandidatePath()
{
    if (const char *named = std::getenv("KELVRA_XRAY_ENGINE"); named && *named) {
        return named;
    }
    if (!kelvra::deployment::xrayEngine.empty()) {
        return std::string(kelvra::deployment::xrayEngine);
    }
    // PATH entries are searched in order and the first directory with an executable xray wins.
    // Empty entries are skipped instead of standing for the current directory.
    if (const char *path = std::getenv("PATH"); path) {
        std::istringstream dirs {std::string(path)};
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (!dir.empty() && isExecutableFile(dir + "/xray")) {
                return dir + "/xray";
            }
        }
    }
    return debianV2ray;
}

std::vector<std::string> engineEnvironment(const std::optional<std::string> &memoryLimit)
{
    // Nothing is inherited from this process's environment. Every run gets the same search path, C
    // locale and UTC.
    std::vector<std::string> environment {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "LC_ALL=C", "TZ=UTC"};
    if (memoryLimit) {
        environment.push_back("GOMEMLIMIT=" + *memoryLimit);
    }
    return environment;
}

std::optional<Engine> identifyEngine(const std::string &path, std::string *error)
{
    if (!isExecutableFile(path)) {
        if (error) {
            *error = "no proxy engine is installed at " + path;
        }
        return std::nullopt;
    }
    std::string answer;
    // Two spellings of the version command are tried in turn, and the first answer that starts
    // with a known engine name decides. Only the last answer reaches the error text.
    for (const char *flag : {"-version", "version"}) {
        SpawnRequest request {{path, flag}, engineEnvironment(std::nullopt), {}, versionLimit};
        const RunResult run = runToCompletion(request, versionLimit);
        if (!run.startError.empty()) {
            // Nothing was asked of the engine: say why, not what an engine that answered nothing is.
            if (error) {
                *error = run.startError;
            }
            return std::nullopt;
        }
        answer = firstLine(run);
        Engine engine;
        engine.path = path;
        engine.version = answer;
        if (answer.rfind("Xray ", 0) == 0) {
            engine.kind = Engine::Kind::xray;
            engine.controlPath = path;
            return engine;
        }
        if (answer.rfind("V2Ray ", 0) == 0) {
            engine.kind = Engine::Kind::v2ray;
            // The statistics client for V2Ray is v2ctl beside the engine. Otherwise it falls back
            // to /usr/bin/v2ctl, which is not checked here.
            const auto sibling = std::filesystem::path(path).parent_path() / "v2ctl";
            engine.controlPath = isExecutableFile(sibling.string()) ? sibling.string() : "/usr/bin/v2ctl";
            return engine;
        }
    }
    if (error) {
        *error = path + " is neither Xray nor V2Ray" + (answer.empty() ? std::string() : ": " + answer);
    }
    return std::nullopt;
}

std::vector<std::string> runArguments(const Engine &engine)
{
    if (engine.kind == Engine::Kind::xray) {
        // The configuration is named stdin:, so it arrives on standard input instead of from a
        // file.
        return {engine.path, "run", "-config", "stdin:"};
    }
    return {engine.path, "-config", "stdin:"};
}

std::vector<std::string> statsArguments(const Engine &engine, const std::string &server, const std::string &pattern)
{
    if (engine.kind == Engine::Kind::xray) {
        return {engine.controlPath, "api", "statsquery", "--server=" + server, "-pattern", pattern};
    }
    // This client takes a text-format request, so the pattern is quoted by protobufTextString.
    // "reset: false" leaves the counters unchanged.
    return {engine.controlPath, "api", "--server=" + server, "StatsService.QueryStats",
        "pattern: " + protobufTextString(pattern) + " reset: false"};
}

} // namespace kelvra::xraycore
