#pragma once

// The cloud services the UI layer reports to and reads from: analytics events and screen views,
// error reports, remote configuration and messaging. On Linux there is no vendor service:
// analytics events and error reports go to bounded, rotating JSON-lines files in the user's
// state directory that a support person can read; remote configuration fetches from the
// deployment's settings URL when one is configured and otherwise keeps its defaults; messaging
// has no service. Building them never fails and never blocks.

#include "kelvra/system/clock.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::cloud {

class Analytics {
public:
    virtual ~Analytics() = default;
    // Throws when the event could not be recorded.
    virtual void logEvent(const std::string &name, const nlohmann::ordered_json &parameters) = 0;
    virtual void logScreenView(const std::string &screenName) = 0;
};

class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    // Throws when the report could not be recorded.
    virtual void recordError(
        const std::string &error, const std::string &stack, bool fatal, const std::vector<std::string> &information)
        = 0;
};

class RemoteConfig {
public:
    virtual ~RemoteConfig() = default;
    virtual void setDefaults(std::map<std::string, std::string> defaults) = 0;
    virtual void setSettings(std::chrono::seconds fetchTimeout, std::chrono::seconds minimumFetchInterval) = 0;
    // Fetches the remote values and makes them the active ones (kept for later launches).
    // Answers whether new values were activated; throws when the fetch failed.
    virtual QCoro::Task<bool> fetchAndActivate() = 0;
    // The active value: the activated one, else the default; empty text when neither exists.
    virtual std::string getString(const std::string &key) const = 0;
};

class Messaging {
public:
    virtual ~Messaging() = default;
    virtual std::optional<std::string> token() = 0;
    // Answers whether notifications are permitted.
    virtual QCoro::Task<bool> requestPermission() = 0;
};

// The default cloud application's options. Linux has no vendor service to hand them to; they
// are kept so a deployment's values travel with the build.
struct CloudOptions {
    std::string apiKey;
    std::string appId;
    std::string messagingSenderId;
    std::string projectId;
    std::string storageBucket;
    std::string bundleId = "com.kelvravpn.app";
};

struct CloudSettings {
    std::filesystem::path stateDir; // where the JSON-lines files and the activated values live
    std::string remoteConfigUrl; // empty: remote configuration keeps its defaults
    std::uintmax_t maxFileBytes = 512 * 1024;
    const Clock *clock = nullptr; // the system clock when null
};

struct CloudServices {
    CloudOptions options;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<CrashReporter> crashReporter;
    std::shared_ptr<RemoteConfig> remoteConfig;
    std::shared_ptr<Messaging> messaging;
};

// Builds the services. Never throws; a directory that cannot be written makes each later
// write fail (the callers report that), not the start-up.
CloudServices initializeCloudServices(CloudOptions options, CloudSettings settings) noexcept;

// A JSON-lines file that never grows past its bound: when the next line would pass it, the file
// is moved to "<name>.1" (replacing the older one) and a new file begins. Files are 0600 in a
// 0700 directory.
class RotatingJsonLinesFile {
public:
    RotatingJsonLinesFile(std::filesystem::path file, std::uintmax_t maxBytes);
    // Throws std::runtime_error when the line could not be written.
    void append(const nlohmann::ordered_json &record);
    const std::filesystem::path &file() const { return file_; }

private:
    std::filesystem::path file_;
    std::uintmax_t maxBytes_;
};

} // namespace kelvra::cloud
