#pragma once

// The add-private-server screen's state: an invite code redeemed at the backend or a vless://
// link stored on the device, the confirmation step, the added view, and the servers the backend
// holds for this device with their removal. Every failure ends as a text on the code step.

#include "features/privateserver/private_server_api.h"
#include "features/vpn/domain/transport_profile.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace kelvra::privateserver {

class AddPrivateServerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY changed)
    Q_PROPERTY(bool added READ added NOTIFY changed)
    Q_PROPERTY(QString addedTitle READ addedTitle NOTIFY changed)
    Q_PROPERTY(QVariantList servers READ servers NOTIFY changed)
    Q_PROPERTY(bool serversShown READ serversShown NOTIFY changed)
    Q_PROPERTY(QString removeError READ removeError NOTIFY changed)
    Q_PROPERTY(QString confirmRemoveTag READ confirmRemoveTag NOTIFY changed)
public:
    struct Inputs {
        std::function<QCoro::Task<std::vector<PrivateServer>>()> list;
        std::function<QCoro::Task<PrivateAddOutcome>(std::string code, std::string label)> add;
        std::function<QCoro::Task<bool>(std::string tag)> remove;
        // Stores a link; nothing when the link is not usable.
        std::function<std::optional<vpn::TransportProfile>(std::string link)> importLink;
        std::function<void(const PrivateServer &)> onAdded;
    };

    explicit AddPrivateServerViewModel(Inputs inputs, QObject *parent = nullptr);
    ~AddPrivateServerViewModel() override;

    QString code() const { return code_; }
    void setCode(const QString &code);
    QString label() const { return label_; }
    void setLabel(const QString &label);
    bool busy() const { return busy_; }
    QString error() const { return error_.value_or(QString()); }
    bool confirming() const { return confirming_; }
    bool added() const { return added_.has_value(); }
    QString addedTitle() const;
    QVariantList servers() const;
    bool serversShown() const { return servers_ && !servers_->empty(); }
    QString removeError() const { return removeError_.value_or(QString()); }
    QString confirmRemoveTag() const { return confirmRemoveTag_.value_or(QString()); }

    // Loads the servers; the page calls it on start.
    Q_INVOKABLE void start();
    // The code field's edit through the code-or-link formatter: the text to keep.
    Q_INVOKABLE QString formatCode(const QString &oldText, const QString &newText) const;
    Q_INVOKABLE void continueToConfirm();
    Q_INVOKABLE void back();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void askRemove(const QString &tag);
    Q_INVOKABLE void cancelRemove();
    Q_INVOKABLE void remove(const QString &tag);

signals:
    void changed();

private:
    QCoro::Task<> loadServers();
    QCoro::Task<> submitCode();
    QCoro::Task<> removeServer(std::string tag);
    void addLink();

    Inputs inputs_;
    QString code_;
    QString label_;
    bool busy_ = false;
    std::optional<QString> error_;
    bool confirming_ = false;
    std::optional<PrivateServer> added_;
    std::optional<std::vector<PrivateServer>> servers_;
    std::optional<QString> removeError_;
    std::optional<QString> confirmRemoveTag_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::privateserver
