/*
 * Classifies, limits and forwards errors to a crash-report sink. ErrorBootstrap::install hands its
 * handlers to the host's hooks. A framework error is described, matched against ordered substring
 * rules, limited by a normalised signature and sent to the sink without being awaited. An uncaught
 * exception goes straight to the sink as fatal. CrashlyticsErrorSink prints instead when the
 * reporter is missing or throws, and describe() keeps a throwing text producer from escaping. The
 * installed handlers capture the bootstrap's this, so the bootstrap must outlive them.
 */
#include "core/error/error_reporting.h"

#include "kelvra/async/task.h"
#include "kelvra/system/log.h"

#include <algorithm>
#include <cctype>
#include <cxxabi.h>
#include <typeinfo>

namespace kelvra::app {

namespace {

std::string lower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string demangle(const char *name)
{
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. A nonzero status falls
    // back to the raw name.
    std::unique_ptr<char, void (*)(void *)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

} // namespace

std::string nameOf(ErrorSeverity severity)
{
    switch (severity) {
    case ErrorSeverity::ignored:
        return "ignored";
    case ErrorSeverity::nonFatal:
        return "nonFatal";
    case ErrorSeverity::fatal:
        return "fatal";
    }
    // This is reached only for a value outside the named enumerators, which is treated as fatal.
    return "fatal";
}

std::string toString(ErrorSeverity severity)
{
    return "ErrorSeverity." + nameOf(severity);
}

std::vector<ErrorRule> ErrorClassifier::builtInRules()
{
    const auto nonFatal = ErrorSeverity::nonFatal;
    // Patterns are lower-case because classify() lowers the text before matching.
    return {
        {"renderflex overflowed", nonFatal},
        {"a renderflex overflowed by", nonFatal},
        {"overflowed by", nonFatal},
        {"bottom overflowed", nonFatal},
        {"networkimageloadexception", nonFatal},
        {"failed to load network image", nonFatal},
        {"httpexception", nonFatal},
        {"pathnotfoundexception", nonFatal},
        {"setstate() called after dispose", nonFatal},
        {"called setstate() on a defunct", nonFatal},
        {"looking up a deactivated widget", nonFatal},
        {"badtokenexception", nonFatal},
        {"unable to add window", nonFatal},
    };
}

std::vector<ErrorRule> ErrorClassifier::qtRules()
{
    const auto nonFatal = ErrorSeverity::nonFatal;
    return {
        // Layout that settles over two passes.
        {"binding loop detected", nonFatal},
        // An image that failed to load or decode ("QML Image: Cannot open: ...", "Error transferring ...").
        {"qml image: ", nonFatal},
        {"qml animatedimage: ", nonFatal},
        // A file that is not there.
        {"no such file or directory", nonFatal},
        // A delegate or component that was destroyed while it was still being built.
        {"object destroyed during incubation", nonFatal},
    };
}

ErrorClassifier ErrorClassifier::standard()
{
    // The first matching rule wins, so the built-in rules are tested before the Qt ones.
    auto rules = builtInRules();
    auto qt = qtRules();
    rules.insert(rules.end(), qt.begin(), qt.end());
    return ErrorClassifier(std::move(rules));
}

ErrorSeverity ErrorClassifier::classify(const std::string &text, const std::string &library) const
{
    // The library is prepended, so a pattern can also match the library name. For example,
    // "Binding loop detected for property" contains "binding loop detected" and is nonFatal. Text
    // that matches no rule is fatal.
    const std::string haystack = lower(library + " " + text);
    for (const auto &rule : rules_) {
        if (haystack.find(rule.pattern) != std::string::npos) {
            return rule.severity;
        }
    }
    return ErrorSeverity::fatal;
}

std::string errorSignature(const std::string &text, const std::string &library)
{
    const std::string lowered = lower(text);
    std::string normalised;
    normalised.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const unsigned char c = lowered[i];
        if (std::isdigit(c)) {
            normalised += '#';
            while (i < lowered.size() && std::isdigit(static_cast<unsigned char>(lowered[i]))) {
                ++i;
            }
        } else if (std::isspace(c)) {
            normalised += ' ';
            while (i < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[i]))) {
                ++i;
            }
        } else {
            normalised += static_cast<char>(c);
            ++i;
        }
    }
    // Trimming happens after collapsing, so at most one space is left at each end to remove.
    const auto first = normalised.find_first_not_of(' ');
    normalised = first == std::string::npos ? std::string() : normalised.substr(first);
    while (!normalised.empty() && normalised.back() == ' ') {
        normalised.pop_back();
    }
    // The cut is made after trimming, so long messages that differ only past 120 characters share
    // one signature.
    if (normalised.size() > 120) {
        normalised.resize(120);
    }
    // The library is not normalised, so the same text from two libraries is counted separately.
    return library + "|" + normalised;
}

bool ErrorRateLimiter::shouldReport(const std::string &signature)
{
    // operator[] starts a new signature at zero. Counts are never reset, so with the default of 3
    // the fourth report of a signature returns false for the limiter's whole lifetime.
    int &count = counts_[signature];
    if (count >= max_) {
        return false;
    }
    ++count;
    return true;
}

ReportedError ReportedError::ofText(std::string text, std::string typeName)
{
    // The text is captured by value, so this producer only returns its copy.
    return ReportedError {[text = std::move(text)] { return text; }, std::move(typeName)};
}

ReportedError ReportedError::ofException(std::exception_ptr error)
{
    try {
        // Rethrowing recovers the dynamic type. A std::exception gives its what() and demangled
        // type name, and anything else gives "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return ofText(e.what(), demangle(typeid(e).name()));
    } catch (...) {
        return ofText("unknown error", "unknown");
    }
}

std::string describe(const ReportedError &error)
{
    try {
        // An empty text producer gives "".
        return error.text ? error.text() : std::string();
    } catch (...) {
        // Building the fallback string can itself throw, hence the second, constant fallback.
        try {
            return "<" + error.typeName + ": toString() threw>";
        } catch (...) {
            return "<object: toString() and runtimeType both threw>";
        }
    }
}

QCoro::Task<> CrashlyticsErrorSink::record(
    ReportedError error, std::string stack, bool fatal, std::vector<std::string> information)
{
    try {
        // A missing reporter is thrown so that it takes the same print path as a reporter that
        // fails.
        if (!reporter_) {
            throw std::runtime_error("crash-report service unavailable");
        }
        reporter_->recordError(describe(error), stack, fatal, information);
    } catch (...) {
        try {
            // The sink's own failure is described through ofException, the same way as any caught
            // exception.
            const std::string failure = describe(ReportedError::ofException(std::current_exception()));
            log::printLine("[error] " + std::string(fatal ? "FATAL" : "non-fatal") + " " + describe(error) + "\n"
                + stack + "\n[error] not reported — sink unavailable: " + failure);
        } catch (...) {
            // Printing is best effort.
        }
    }
    co_return;
}

ErrorBootstrap::ErrorBootstrap(std::shared_ptr<ErrorSink> sink, ErrorClassifier classifier, ErrorRateLimiter limiter)
    : sink_(std::move(sink))
    , classifier_(std::move(classifier))
    , limiter_(std::move(limiter))
{
}

void ErrorBootstrap::install(const ErrorHookTargets &targets)
{
    // An empty target gets no handler.
    if (targets.setFrameworkErrorHandler) {
        targets.setFrameworkErrorHandler(
            [this](FrameworkErrorDetails details) { handleMorvaneError(std::move(details)); });
    }
    if (targets.setUncaughtExceptionHandler) {
        targets.setUncaughtExceptionHandler([this](std::exception_ptr error) { handleUncaught(std::move(error)); });
    }
}

void ErrorBootstrap::handleMorvaneError(FrameworkErrorDetails details)
{
    const std::string text = describe(details.error);
    const ErrorSeverity severity = classifier_.classify(text, details.library);
    // The standard rules never produce ignored, but custom rules can.
    if (severity == ErrorSeverity::ignored) {
        return;
    }
    // Only errors past the ignored check count towards the limit, and the signature is built from
    // the described text.
    if (!limiter_.shouldReport(errorSignature(text, details.library))) {
        return;
    }
    std::vector<std::string> information {"library: " + details.library};
    if (details.context) {
        information.push_back("context: " + *details.context);
    }
    information.push_back("severity: " + nameOf(severity));
    // The handler returns at once; the details are moved into the detached task.
    async::detach(sink_->record(
        std::move(details.error), std::move(details.stack), severity == ErrorSeverity::fatal, std::move(information)));
}

void ErrorBootstrap::handleUncaught(std::exception_ptr error)
{
    // An uncaught error carries no stack and no extra information.
    async::detach(sink_->record(ReportedError::ofException(std::move(error)), std::string(), true, {}));
}

} // namespace kelvra::app
