#pragma once

// Uncaught errors of the UI layer go to the crash-report service. Errors the UI toolkit reports
// (QML errors and warnings) are classified by a list of known harmless patterns, given a
// normalised signature and limited per signature; errors that escape event delivery, coroutines
// or detached work are always reported as fatal.

#include "kelvra/cloud/cloud_services.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app {

enum class ErrorSeverity { ignored, nonFatal, fatal };

std::string nameOf(ErrorSeverity severity); // "nonFatal"
std::string toString(ErrorSeverity severity); // "ErrorSeverity.nonFatal"

struct ErrorRule {
    std::string pattern; // lower-case
    ErrorSeverity severity;
};

class ErrorClassifier {
public:
    explicit ErrorClassifier(std::vector<ErrorRule> rules)
        : rules_(std::move(rules))
    {
    }

    // The known harmless patterns, in the order they are tested.
    static std::vector<ErrorRule> builtInRules();
    // The same kinds of harmless error in the forms Qt's own messages take.
    static std::vector<ErrorRule> qtRules();
    // builtInRules() followed by qtRules().
    static ErrorClassifier standard();

    ErrorSeverity classify(const std::string &text, const std::string &library) const;

private:
    std::vector<ErrorRule> rules_;
};

// "<library>|<error text lower-cased, digit runs as '#', blanks collapsed, trimmed, ≤120 chars>".
std::string errorSignature(const std::string &text, const std::string &library);

class ErrorRateLimiter {
public:
    explicit ErrorRateLimiter(int maxPerSignature = 3)
        : max_(maxPerSignature)
    {
    }
    // Counts the report when it answers true.
    bool shouldReport(const std::string &signature);

private:
    int max_;
    std::map<std::string, int> counts_;
};

// An error to report. Producing its text may itself fail.
struct ReportedError {
    std::function<std::string()> text;
    std::string typeName;

    static ReportedError ofText(std::string text, std::string typeName = "Error");
    static ReportedError ofException(std::exception_ptr error);
};

// The error's text; when producing it throws, "<Type: toString() threw>".
std::string describe(const ReportedError &error);

class ErrorSink {
public:
    virtual ~ErrorSink() = default;
    // Never fails.
    virtual QCoro::Task<> record(
        ReportedError error, std::string stack, bool fatal, std::vector<std::string> information = {})
        = 0;
};

// Forwards to the crash-report service; when that fails, prints one "[error] " block.
class CrashlyticsErrorSink final : public ErrorSink {
public:
    explicit CrashlyticsErrorSink(std::shared_ptr<cloud::CrashReporter> reporter)
        : reporter_(std::move(reporter))
    {
    }
    QCoro::Task<> record(
        ReportedError error, std::string stack, bool fatal, std::vector<std::string> information = {}) override;

private:
    std::shared_ptr<cloud::CrashReporter> reporter_;
};

// What the UI toolkit hands over for an error it caught.
struct FrameworkErrorDetails {
    ReportedError error;
    std::string stack;
    std::string library;
    std::optional<std::string> context;
};

// Where the error hooks are installed: filled by the start-up from the host and the UI engine.
struct ErrorHookTargets {
    // Receives the handler for exceptions escaping Qt's event delivery (may be empty).
    std::function<void(std::function<void(std::exception_ptr)>)> setUncaughtExceptionHandler;
    // Receives the handler for QML errors and warnings (may be empty).
    std::function<void(std::function<void(FrameworkErrorDetails)>)> setFrameworkErrorHandler;
};

class ErrorBootstrap {
public:
    ErrorBootstrap(std::shared_ptr<ErrorSink> sink, ErrorClassifier classifier, ErrorRateLimiter limiter);

    void install(const ErrorHookTargets &targets);

    // A framework error: classified, limited per signature, recorded without being awaited.
    void handleMorvaneError(FrameworkErrorDetails details);
    // An error nobody handled (event delivery, detached work): always recorded as fatal.
    void handleUncaught(std::exception_ptr error);

    ErrorSink &sink() { return *sink_; }

private:
    std::shared_ptr<ErrorSink> sink_;
    ErrorClassifier classifier_;
    ErrorRateLimiter limiter_;
};

} // namespace kelvra::app
