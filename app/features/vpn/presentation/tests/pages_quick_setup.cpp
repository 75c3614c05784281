// The server list, disclosure and privacy check Quick tests: fixture types that own each
// screen's state over fakes, driven from QML.

#include "core/theme/kelvra_theme.h"
#include "features/vpn/presentation/privacy_check_view_model.h"
#include "features/vpn/presentation/server_list_model.h"
#include "features/vpn/presentation/vpn_disclosure.h"
#include "kelvra/async/task.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <memory>

namespace kelvra::vpn::testing {

// Fills only the fields the server list reads. Every other profile field keeps its default.
TransportProfile profileOf(std::string id, std::optional<std::string> region, bool isPrivate, std::string label)
{
    TransportProfile p;
    p.id = std::move(id);
    p.region = std::move(region);
    p.isPrivate = isPrivate;
    p.label = std::move(label);
    return p;
}

// Seven rows: five of ours, a private server with a label and an imported link without one.
class ServerListFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *model READ model NOTIFY observed)
    Q_PROPERTY(QString selectedId MEMBER selectedId_ NOTIFY observed)
public:
    using QObject::QObject;

    // Each call replaces the model and destroys the previous one. Passing true gives a model with
    // no options, so the page shows its empty state.
    Q_INVOKABLE void build(bool empty)
    {
        std::vector<ServerOption> options;
        if (!empty) {
            // The regions mix two-letter codes with one full country name, so both title forms
            // appear.
            for (auto [id, region] :
                std::vector<std::pair<std::string, std::string>> {{"de-1", "DE/Frankfurt"}, {"nl-1", "NL/Amsterdam"},
                    {"us-1", "US/Ashburn"}, {"fi-1", "Finland/Helsinki"}, {"se-1", "SE/Stockholm"}}) {
                options.push_back(ServerOption::fromProfile(profileOf(id, region, false, "")));
            }
            options.push_back(ServerOption::fromProfile(profileOf("private-1", "Germany/Munich", true, "Mum's flat")));
            // With no region and no label, this option is titled with the fixed private fallback
            // and has no second line.
            options.push_back(ServerOption::fromProfile(profileOf("imported-1", std::nullopt, true, "")));
        }
        model_ = std::make_unique<ServerListModel>(
            options, std::optional<std::string>("nl-1"), [this](const ServerOption &option) {
                selectedId_ = QString::fromStdString(option.profile.id);
                emit observed();
            });
        emit observed();
    }
    QObject *model() const { return model_.get(); }

signals:
    void observed();

private:
    std::unique_ptr<ServerListModel> model_;
    QString selectedId_;
};

// The disclosure over memory preferences; ask() starts the connect road's question.
class DisclosureFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *disclosure READ disclosure CONSTANT)
    Q_PROPERTY(QString answer MEMBER answer_ NOTIFY observed)
    Q_PROPERTY(int storedVersion READ storedVersion NOTIFY observed)
public:
    // preferences_ is declared before disclosure_, so it already exists when the disclosure is
    // built from it.
    explicit DisclosureFixture(QObject *parent = nullptr)
        : QObject(parent)
        , disclosure_(preferences_)
    {
    }
    QObject *disclosure() { return &disclosure_; }
    // This reads 0 when no version was stored, which is what a decline or no answer leaves.
    int storedVersion() const { return int(preferences_->getInt("kelvra.vpn.disclosure.version").value_or(0)); }
    // answer_ is set only after the page has been accepted or declined. Until then the detached
    // coroutine stays suspended.
    Q_INVOKABLE void ask() { async::detach(asking()); }

signals:
    void observed();

private:
    QCoro::Task<> asking()
    {
        auto accepted = co_await disclosure_.ensureAccepted();
        answer_ = accepted ? QStringLiteral("accepted") : QStringLiteral("declined");
        emit observed();
    }

    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
    VpnDisclosure disclosure_;
    QString answer_;
};

// The privacy check over a scripted exit-address check that answers when the test says.
class PrivacyFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *model READ model NOTIFY observed)
    Q_PROPERTY(int runs MEMBER runs_ NOTIFY observed)
public:
    using QObject::QObject;

    Q_INVOKABLE void build(bool connected)
    {
        // Each run counts itself and then waits on a fresh latch, which the test resolves through
        // answer() or fail(). The latch is copied to a local, so the wait keeps it alive even if a
        // later run replaces pending_.
        model_ = std::make_unique<PrivacyCheckViewModel>(connected, [this]() -> QCoro::Task<support::EgressResult> {
            ++runs_;
            emit observed();
            pending_ = async::detail::Latch<support::EgressResult>::create();
            auto latch = pending_;
            auto result = co_await latch->wait();
            co_return result;
        });
        emit observed();
    }
    QObject *model() const { return model_.get(); }

    // ipv4/ipv6: "ip loc", "ip" or "" for no address.
    Q_INVOKABLE void answer(const QString &ipv4, const QString &ipv6)
    {
        // Both answer() and fail() act on the latch of the latest run.
        pending_->resolve(support::EgressResult {legOf("IPv4", ipv4), legOf("IPv6", ipv6)});
    }
    Q_INVOKABLE void fail(const QString &text)
    {
        // The model shows this text after its own "could not finish" prefix.
        pending_->fail(std::make_exception_ptr(std::runtime_error(text.toStdString())));
    }

signals:
    void observed();

private:
    static support::EgressLeg legOf(const std::string &label, const QString &spec)
    {
        support::EgressLeg leg {label, std::nullopt, std::nullopt};
        const auto parts = spec.split(' ', Qt::SkipEmptyParts);
        if (!parts.isEmpty()) {
            leg.ip = parts[0].toStdString();
        }
        if (parts.size() > 1) {
            leg.loc = parts[1].toStdString();
        }
        return leg;
    }

    std::unique_ptr<PrivacyCheckViewModel> model_;
    std::shared_ptr<async::detail::Latch<support::EgressResult>> pending_;
    int runs_ = 0;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    // The theme and the three fixtures are registered as Kelvra.Testing 1.0 before the QML test
    // files load.
    void qmlEngineAvailable(QQmlEngine *)
    {
        app::theme::KelvraTheme::registerQmlTypes();
        qmlRegisterType<ServerListFixture>("Kelvra.Testing", 1, 0, "ServerListFixture");
        qmlRegisterType<DisclosureFixture>("Kelvra.Testing", 1, 0, "DisclosureFixture");
        qmlRegisterType<PrivacyFixture>("Kelvra.Testing", 1, 0, "PrivacyFixture");
    }
};

} // namespace kelvra::vpn::testing

// Runs the QML tests under the name vpn_pages, with Setup receiving the engine first.
QUICK_TEST_MAIN_WITH_SETUP(vpn_pages, kelvra::vpn::testing::Setup)
#include "pages_quick_setup.moc"
