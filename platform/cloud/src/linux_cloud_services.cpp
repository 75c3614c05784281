/*
 * Builds the Linux cloud services. Analytics events and error reports become timestamped JSON
 * lines in rotating files under the state directory. Remote configuration is fetched from a URL
 * and saved to disk, and messaging answers with no token and no permission.
 * initializeCloudServices picks the clock and then constructs each service in turn.
 * UrlRemoteConfig reads its saved file while it is being built, so values activated earlier are
 * served before any fetch.
 */
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/bounded_json.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <fstream>
#include <qcoro/qcoronetworkreply.h>
#include <sstream>
#include <stdexcept>

namespace kelvra::cloud {

namespace {

class FileAnalytics final : public Analytics {
public:
    FileAnalytics(std::filesystem::path file, std::uintmax_t maxBytes, const Clock &clock)
        : file_(std::move(file), maxBytes)
        , clock_(clock)
    {
    }

    void logEvent(const std::string &name, const nlohmann::ordered_json &parameters) override
    {
        // Each record carries the wall-clock time in milliseconds from the given clock; a failure
        // to append is thrown on to the caller.
        file_.append({{"timeMs", clock_.wallMillis()}, {"event", name}, {"parameters", parameters}});
    }

    void logScreenView(const std::string &screenName) override
    {
        // A screen view is written as an event named screen_view whose only parameter is the
        // screen name.
        file_.append(
            {{"timeMs", clock_.wallMillis()}, {"event", "screen_view"}, {"parameters", {{"screen_name", screenName}}}});
    }

private:
    RotatingJsonLinesFile file_;
    // Held by reference, so the clock must outlive this object.
    const Clock &clock_;
};

class FileCrashReporter final : public CrashReporter {
public:
    FileCrashReporter(std::filesystem::path file, std::uintmax_t maxBytes, const Clock &clock)
        : file_(std::move(file), maxBytes)
        , clock_(clock)
    {
    }

    void recordError(const std::string &error, const std::string &stack, bool fatal,
        const std::vector<std::string> &information) override
    {
        file_.append({{"timeMs", clock_.wallMillis()}, {"fatal", fatal}, {"error", error}, {"stack", stack},
            {"information", information}});
    }

private:
    RotatingJsonLinesFile file_;
    const Clock &clock_;
};

// Remote values come from a JSON object at the deployment's URL; each member becomes a value
// (text as it is, anything else as its JSON text). The activated values and the time of the
// fetch are kept in one file, so a later launch starts from them.
class UrlRemoteConfig final : public RemoteConfig {
public:
    UrlRemoteConfig(std::string url, std::filesystem::path file, const Clock &clock)
        : url_(std::move(url))
        , file_(std::move(file))
        , clock_(clock)
    {
        // A missing or unreadable file leaves active_ and fetchedAtMs_ empty.
        load();
    }

    void setDefaults(std::map<std::string, std::string> defaults) override { defaults_ = std::move(defaults); }

    void setSettings(std::chrono::seconds fetchTimeout, std::chrono::seconds minimumFetchInterval) override
    {
        fetchTimeout_ = fetchTimeout;
        minimumFetchInterval_ = minimumFetchInterval;
    }

    QCoro::Task<bool> fetchAndActivate() override
    {
        // With no URL there is nothing to fetch; the answer is false and the defaults stay in
        // force.
        if (url_.empty()) {
            co_return false;
        }
        const auto now = clock_.wallMillis();
        // Throttling: with the default interval of 12 hours, a fetch 1 hour after the last one
        // answers false without a request. Because fetchedAtMs_ is loaded from the file, the
        // interval also holds across launches.
        if (fetchedAtMs_ && now - *fetchedAtMs_ < std::chrono::milliseconds(minimumFetchInterval_).count()) {
            co_return false;
        }
        QNetworkAccessManager manager;
        // Redirects are not followed, so a redirect answer has a status other than 200 and fails
        // below.
        manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QNetworkRequest request(QUrl(QString::fromStdString(url_)));
        // The transfer timeout is given in milliseconds, so the default of 60 seconds becomes
        // 60000.
        request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(fetchTimeout_).count()));
        // The reply is declared after the manager, so it is destroyed first when the coroutine
        // ends.
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        co_await reply.get();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            throw std::runtime_error("remote configuration fetch failed: " + reply->errorString().toStdString());
        }
        // The body is parsed with the bounded parser; a discarded result or anything that is not
        // an object is rejected.
        auto json = kelvra::json::parseBounded<nlohmann::ordered_json>(reply->readAll().toStdString());
        if (json.is_discarded() || !json.is_object()) {
            throw std::runtime_error("remote configuration is not a JSON object");
        }
        std::map<std::string, std::string> values;
        for (const auto &[key, value] : json.items()) {
            // Members that are not text are stored as their JSON text, so 5 becomes "5" and true
            // becomes "true".
            values[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        // The fetched set replaces every earlier active value; keys missing from it fall back to
        // the defaults.
        active_ = std::move(values);
        fetchedAtMs_ = now;
        // Memory is updated before saving, so if save throws the new values stay active for this
        // run even though the fetch reports failure.
        save();
        co_return true;
    }

    std::string getString(const std::string &key) const override
    {
        // Lookup order is active value, then default, then empty text.
        if (auto it = active_.find(key); it != active_.end()) {
            return it->second;
        }
        if (auto it = defaults_.find(key); it != defaults_.end()) {
            return it->second;
        }
        return {};
    }

private:
    void load()
    {
        std::ifstream in(file_);
        if (!in) {
            return;
        }
        std::stringstream text;
        text << in.rdbuf();
        // Parsed without exceptions, so a corrupt file is ignored as if it were absent.
        auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            return;
        }
        if (auto at = json.find("fetchedAtMs"); at != json.end() && at->is_number_integer()) {
            fetchedAtMs_ = at->get<std::int64_t>();
        }
        if (auto values = json.find("values"); values != json.end() && values->is_object()) {
            for (const auto &[key, value] : values->items()) {
                // Only text values are read back, which matches what save writes.
                if (value.is_string()) {
                    active_[key] = value.get<std::string>();
                }
            }
        }
    }

    void save()
    {
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        // fetchedAtMs_ is set whenever save runs, because fetchAndActivate assigns it just before
        // calling save.
        nlohmann::ordered_json json {{"fetchedAtMs", *fetchedAtMs_}, {"values", active_}};
        // The data is written to a ".tmp" file and then renamed over the real one, so the saved
        // file is only ever replaced whole.
        const auto temporary = file_.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << json.dump();
            if (!out) {
                throw std::runtime_error("cannot store the remote configuration");
            }
        }
        std::filesystem::rename(temporary, file_, ec);
        if (ec) {
            throw std::runtime_error("cannot store the remote configuration: " + ec.message());
        }
    }

    std::string url_;
    std::filesystem::path file_;
    const Clock &clock_;
    std::map<std::string, std::string> defaults_;
    std::map<std::string, std::string> active_;
    std::optional<std::int64_t> fetchedAtMs_;
    std::chrono::seconds fetchTimeout_ {60};
    // Defaults apply until setSettings is called: a 60-second fetch timeout and a 12-hour minimum
    // interval.
    std::chrono::seconds minimumFetchInterval_ {12 * 3600};
};

class NoMessaging final : public Messaging {
public:
    std::optional<std::string> token() override { return std::nullopt; }
    QCoro::Task<bool> requestPermission() override { co_return false; }
};

} // namespace

CloudServices initializeCloudServices(CloudOptions options, CloudSettings settings) noexcept
{
    // A null clock in the settings means the system clock.
    const Clock &clock = settings.clock ? *settings.clock : Clock::system();
    CloudServices services;
    services.options = std::move(options);
    try {
        services.analytics
            = std::make_shared<FileAnalytics>(settings.stateDir / "analytics.jsonl", settings.maxFileBytes, clock);
        services.crashReporter
            = std::make_shared<FileCrashReporter>(settings.stateDir / "errors.jsonl", settings.maxFileBytes, clock);
        services.remoteConfig = std::make_shared<UrlRemoteConfig>(
            settings.remoteConfigUrl, settings.stateDir / "remote_config.json", clock);
        services.messaging = std::make_shared<NoMessaging>();
    } catch (...) {
        // Only allocation can fail here; whatever was built is handed over.
    }
    // If construction fails, the services built so far are returned and the rest stay null.
    return services;
}

} // namespace kelvra::cloud
