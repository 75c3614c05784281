// Classification, signatures, the per-signature limit, the information lines, the sink's printed
// block when the crash-report service fails, and uncaught errors always reported as fatal.

#include "core/error/error_reporting.h"
#include "kelvra/system/log.h"
#include "kelvra/testing/run_task.h"

#include <QCoreApplication>
#include <QTest>

using namespace kelvra::app;
using kelvra::testing::runTask;

namespace {

// One recorded call to the crash reporter, its four arguments kept as given so tests compare them
// field by field.
struct Report {
    std::string error;
    std::string stack;
    bool fatal;
    std::vector<std::string> information;
};

// Records every call to the crash-report service in order, or, while failing is set, throws with
// the text "disk full", which the sink's printed block then quotes.
struct RecordingReporter : kelvra::cloud::CrashReporter {
    std::vector<Report> reports;
    bool failing = false;
    void recordError(const std::string &error, const std::string &stack, bool fatal,
        const std::vector<std::string> &information) override
    {
        if (failing) {
            throw std::runtime_error("disk full");
        }
        reports.push_back({error, stack, fatal, information});
    }
};

// Routes printed log lines into lines for the object's lifetime; the destructor installs an empty
// sink so later tests print normally again.
struct PrintCapture {
    PrintCapture()
    {
        kelvra::log::setPrintSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~PrintCapture() { kelvra::log::setPrintSink({}); }
    std::vector<std::string> lines;
};

// Builds a framework error with the fixed stack "stack", library "qml" by default and an optional
// context, which the reported information lines include as "context: ...".
FrameworkErrorDetails framework(
    const std::string &text, const std::string &library = "qml", std::optional<std::string> context = std::nullopt)
{
    return FrameworkErrorDetails {ReportedError::ofText(text), "stack", library, std::move(context)};
}

} // namespace

class ErrorReportingTest : public QObject {
    Q_OBJECT

private slots:
    void classification_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("severity");
        // Rules are matched case-insensitively against both the text and the library name: the
        // "HttpException handler" row matches only through the library, and an error that matches
        // no rule is fatal.
        QTest::newRow("overflow with pixels") << "A RenderFlex overflowed by 42 pixels on the right."
                                              << "rendering library"
                                              << "nonFatal";
        QTest::newRow("rule matched in the library name") << "something"
                                                          << "HttpException handler"
                                                          << "nonFatal";
        QTest::newRow("unknown error is fatal") << "TypeError: Cannot read property 'x' of null"
                                                << "qml"
                                                << "fatal";
        QTest::newRow("qml image failure") << "qrc:/Home.qml:12:5: QML Image: Cannot open: file:///x.png"
                                           << "qml"
                                           << "nonFatal";
        QTest::newRow("binding loop") << "qrc:/Home.qml:3:1: QML Row: Binding loop detected for property \"width\""
                                      << "qml"
                                      << "nonFatal";
        QTest::newRow("missing file") << "open /tmp/x: No such file or directory"
                                      << "io"
                                      << "nonFatal";
        QTest::newRow("case ignored") << "UNABLE TO ADD WINDOW"
                                      << "x"
                                      << "nonFatal";
    }

    void classification()
    {
        QFETCH(QString, text);
        QFETCH(QString, library);
        QFETCH(QString, severity);
        const auto actual = ErrorClassifier::standard().classify(text.toStdString(), library.toStdString());
        QCOMPARE(QString::fromStdString(nameOf(actual)), severity);
    }

    void theToolkitsRulesComeFirstInTheirOrder()
    {
        const auto builtIn = ErrorClassifier::builtInRules();
        // Thirteen built-in rules, from "renderflex overflowed" first to "unable to add window"
        // last. Order decides: "xabcx" contains both "abc" and "b" and gets the first rule's
        // ignored, while "xbx" only reaches the second.
        QCOMPARE(builtIn.size(), std::size_t(13));
        QCOMPARE(QString::fromStdString(builtIn.front().pattern), QString("renderflex overflowed"));
        QCOMPARE(QString::fromStdString(builtIn.back().pattern), QString("unable to add window"));
        QCOMPARE(QString::fromStdString(toString(ErrorSeverity::nonFatal)), QString("ErrorSeverity.nonFatal"));
        // A custom rule list decides by its first match.
        ErrorClassifier custom({{"abc", ErrorSeverity::ignored}, {"b", ErrorSeverity::nonFatal}});
        QVERIFY(custom.classify("xabcx", "l") == ErrorSeverity::ignored);
        QVERIFY(custom.classify("xbx", "l") == ErrorSeverity::nonFatal);
    }

    void signatures_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("signature");
        // The signature is the library, a bar, then the text trimmed, runs of blanks and control
        // whitespace collapsed to one space, lower-cased, each digit run replaced by "#", cut to
        // 120 characters; "42.5" becomes "#.#" and blank text leaves just "lib|".
        QTest::newRow("digits and blanks") << "  Overflowed by 42.5   pixels\n\tat 7 "
                                           << "lib|overflowed by #.# pixels at #";
        QTest::newRow("long text cut to 120")
            << QString(300, QLatin1Char('x')) << "lib|" + QString(120, QLatin1Char('x'));
        QTest::newRow("empty") << "   "
                               << "lib|";
    }

    void signatures()
    {
        QFETCH(QString, text);
        QFETCH(QString, signature);
        QCOMPARE(QString::fromStdString(errorSignature(text.toStdString(), "lib")), signature);
    }

    void frameworkErrorsAreLimitedPerSignature()
    {
        auto reporter = std::make_shared<RecordingReporter>();
        ErrorBootstrap bootstrap(
            std::make_shared<CrashlyticsErrorSink>(reporter), ErrorClassifier::standard(), ErrorRateLimiter(3));
        // With a limit of 3 per signature, the first four texts all share the signature
        // "qml|overflowed by # pixels" despite case, spacing and context, so the fourth is dropped
        // and four reports remain.
        bootstrap.handleMorvaneError(framework("Overflowed by 10 pixels"));
        bootstrap.handleMorvaneError(framework("overflowed  by 200 pixels"));
        bootstrap.handleMorvaneError(framework("overflowed by 3 pixels", "qml", "while laying out Home"));
        bootstrap.handleMorvaneError(framework("overflowed by 4 pixels")); // fourth of its signature
        bootstrap.handleMorvaneError(framework("Something else broke"));
        // Gives any event-loop work started by the handler a chance to run before the reports are
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(reporter->reports.size(), std::size_t(4));
        // Information lines run library first, then context when given, then severity; the
        // unmatched "Something else broke" is reported fatal, with the stack passed through
        // unchanged.
        QCOMPARE(reporter->reports[0].information, (std::vector<std::string> {"library: qml", "severity: nonFatal"}));
        QVERIFY(!reporter->reports[0].fatal);
        QCOMPARE(reporter->reports[2].information,
            (std::vector<std::string> {"library: qml", "context: while laying out Home", "severity: nonFatal"}));
        QCOMPARE(reporter->reports[3].error, std::string("Something else broke"));
        QVERIFY(reporter->reports[3].fatal);
        QCOMPARE(reporter->reports[3].stack, std::string("stack"));
    }

    void uncaughtErrorsAreFatalEveryTime()
    {
        auto reporter = std::make_shared<RecordingReporter>();
        ErrorBootstrap bootstrap(
            std::make_shared<CrashlyticsErrorSink>(reporter), ErrorClassifier::standard(), ErrorRateLimiter(3));
        std::function<void(std::exception_ptr)> hostHandler;
        // install hands its uncaught-error handler to the first hook target, captured here as
        // hostHandler; the second target is left empty.
        bootstrap.install(ErrorHookTargets {[&](auto handler) { hostHandler = std::move(handler); }, {}});
        QVERIFY(hostHandler);
        // Five identical uncaught errors all reach the service, although the limiter allows three
        // per signature and the text matches a non-fatal overflow rule; none carries information
        // lines.
        for (int i = 0; i < 5; ++i) {
            hostHandler(std::make_exception_ptr(std::runtime_error("overflowed by 1 pixels")));
        }
        QCOMPARE(reporter->reports.size(), std::size_t(5));
        for (const auto &report : reporter->reports) {
            QVERIFY(report.fatal);
            QVERIFY(report.information.empty());
        }
    }

    void aFailingServicePrintsOneBlock()
    {
        PrintCapture printed;
        auto reporter = std::make_shared<RecordingReporter>();
        reporter->failing = true;
        CrashlyticsErrorSink sink(reporter);
        // With the service throwing, each record prints one line: the severity label and text, the
        // stack, then why it was not reported, joined by newlines.
        runTask(sink.record(ReportedError::ofText("boom"), "at main", true, {}));
        // A ReportedError whose text function throws is described as "<type: toString() threw>"
        // from its type name, so even this error reaches the printed block.
        ReportedError throwing {[]() -> std::string { throw std::logic_error("no text"); }, "WidgetState"};
        runTask(sink.record(throwing, "at build", false, {}));
        QCOMPARE(printed.lines.size(), std::size_t(2));
        QCOMPARE(printed.lines[0],
            std::string("[error] FATAL boom\nat main\n[error] not reported — sink unavailable: disk full"));
        QCOMPARE(printed.lines[1],
            std::string("[error] non-fatal <WidgetState: toString() threw>\nat build\n"
                        "[error] not reported — sink unavailable: disk full"));
    }

    void exceptionsAreDescribedByTheirText()
    {
        // ofException keeps the exception's what() text as the description and its type name, here
        // std::out_of_range.
        const auto error = ReportedError::ofException(std::make_exception_ptr(std::out_of_range("index 9")));
        QCOMPARE(describe(error), std::string("index 9"));
        QCOMPARE(error.typeName, std::string("std::out_of_range"));
    }
};

QTEST_GUILESS_MAIN(ErrorReportingTest)
#include "error_reporting_test.moc"
