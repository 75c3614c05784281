// The add-private-server Quick tests: a fixture type that owns the screen's state over a scripted
// backend and the real link store (memory preferences), driven from QML.

#include "core/theme/kelvra_theme.h"
#include "features/importserver/imported_servers.h"
#include "features/privateserver/add_private_server_view_model.h"
#include "kelvra/system/preferences.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <memory>

namespace kelvra::privateserver::testing {

// QML scripts the backend by writing addResult and removeSucceeds, and checks what reached the
// backend through the other properties. Every recorded change emits observed so bound checks
// re-read them.
class AddPrivateServerFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *model READ model CONSTANT)
    Q_PROPERTY(QString addResult MEMBER addResult_ NOTIFY observed)
    Q_PROPERTY(bool removeSucceeds MEMBER removeSucceeds_ NOTIFY observed)
    Q_PROPERTY(QString addedTag MEMBER addedTag_ NOTIFY observed)
    Q_PROPERTY(QString addedLabel MEMBER addedLabel_ NOTIFY observed)
    Q_PROPERTY(QString sentCode MEMBER sentCode_ NOTIFY observed)
    Q_PROPERTY(QString removedTag MEMBER removedTag_ NOTIFY observed)
    Q_PROPERTY(int storedLinks READ storedLinks NOTIFY observed)
    Q_PROPERTY(int listCalls MEMBER listCalls_ NOTIFY observed)
public:
    // preferences_ is declared before imported_, so it is already built when its object is passed
    // here.
    explicit AddPrivateServerFixture(QObject *parent = nullptr)
        : QObject(parent)
        , imported_(*preferences_)
    {
        // The second server has an empty label so tests can see the generic name the model shows
        // for it.
        servers_ = {PrivateServer {"tag-a", "Mum's flat"}, PrivateServer {"tag-b", ""}};
        AddPrivateServerViewModel::Inputs inputs;
        inputs.list = [this]() -> QCoro::Task<std::vector<PrivateServer>> {
            // Counts calls so tests can check that a successful add or remove triggers a reload.
            ++listCalls_;
            emit observed();
            co_return std::vector<PrivateServer>(servers_); // a copy: QCoro moves from a plain lvalue
        };
        inputs.add = [this](std::string code, std::string label) -> QCoro::Task<PrivateAddOutcome> {
            sentCode_ = QString::fromStdString(code);
            emit observed();
            // Any addResult other than the three names checked here yields unreachable. "added"
            // also appends the server so the following list call returns it.
            if (addResult_ == "added") {
                servers_.push_back(PrivateServer {"tag-new", label});
                co_return PrivateAddOutcome {PrivateAddResult::added, PrivateServer {"tag-new", label}};
            }
            if (addResult_ == "invalid") {
                co_return PrivateAddOutcome {PrivateAddResult::invalid, std::nullopt};
            }
            if (addResult_ == "notRegistered") {
                co_return PrivateAddOutcome {PrivateAddResult::notRegistered, std::nullopt};
            }
            co_return PrivateAddOutcome {PrivateAddResult::unreachable, std::nullopt};
        };
        inputs.remove = [this](std::string tag) -> QCoro::Task<bool> {
            removedTag_ = QString::fromStdString(tag);
            // A failing remove leaves servers_ unchanged, so the list still shows the server after
            // a failed removal.
            if (removeSucceeds_) {
                std::erase_if(servers_, [&](const PrivateServer &s) { return s.tag == tag; });
            }
            emit observed();
            co_return removeSucceeds_;
        };
        // Links go through the real ImportedServers store over memory preferences; storedLinks
        // reads how many it holds.
        inputs.importLink = [this](std::string link) { return imported_.add(link); };
        inputs.onAdded = [this](const PrivateServer &server) {
            addedTag_ = QString::fromStdString(server.tag);
            addedLabel_ = QString::fromStdString(server.label);
            emit observed();
        };
        // model_ is the last member declared, so it is destroyed first, before the fields its
        // callbacks read through this.
        model_ = std::make_unique<AddPrivateServerViewModel>(std::move(inputs));
    }

    QObject *model() const { return model_.get(); }
    int storedLinks() const { return int(imported_.links().size()); }
    // Lets a test place text on the system clipboard, for example a link to paste into the code
    // field.
    Q_INVOKABLE void setClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }

signals:
    void observed();

private:
    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
    importserver::ImportedServers imported_;
    std::vector<PrivateServer> servers_;
    std::unique_ptr<AddPrivateServerViewModel> model_;
    QString addResult_ = QStringLiteral("added");
    bool removeSucceeds_ = true;
    QString addedTag_;
    QString addedLabel_;
    QString sentCode_;
    QString removedTag_;
    int listCalls_ = 0;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    // Called by Qt Quick Test before the QML tests load, so the theme and the fixture type must be
    // registered here for the imports to resolve.
    void qmlEngineAvailable(QQmlEngine *)
    {
        app::theme::KelvraTheme::registerQmlTypes();
        qmlRegisterType<AddPrivateServerFixture>("Kelvra.Testing", 1, 0, "AddPrivateServerFixture");
    }
};

} // namespace kelvra::privateserver::testing

// Builds the test runner named add_private_server, with Setup hooked in to receive the engine
// before any test file runs.
QUICK_TEST_MAIN_WITH_SETUP(add_private_server, kelvra::privateserver::testing::Setup)
#include "add_private_server_quick_setup.moc"
