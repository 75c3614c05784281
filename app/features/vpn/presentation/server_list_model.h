/*
 * Declares the server list's Qt model. Its roles are consecutive values starting after
 * Qt::UserRole, and roleNames gives QML their names. empty is CONSTANT because the options never
 * change after construction. It reports whether there are any options, not whether there are any
 * rows.
 */
#pragma once

// The server list page's rows for its view; a tap calls onSelect with the row's option.

#include "features/vpn/presentation/server_options.h"

#include <QAbstractListModel>
#include <functional>
#include <optional>
#include <string>

namespace kelvra::vpn {

class ServerListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool empty READ empty CONSTANT)
public:
    // QML reads these by the names in roleNames, so the numbers themselves only need to stay
    // distinct.
    enum Role { KindRole = Qt::UserRole + 1, TitleRole, SecondLineRole, FlagRole, SelectedRole, AdIndexRole };

    ServerListModel(std::vector<ServerOption> options, std::optional<std::string> selectedId,
        std::function<void(const ServerOption &)> onSelect, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool empty() const { return options_.empty(); }
    Q_INVOKABLE void select(int row);

private:
    std::vector<ServerOption> options_;
    std::vector<ServerListRow> rows_;
    std::optional<std::string> selectedId_;
    std::function<void(const ServerOption &)> onSelect_;
};

} // namespace kelvra::vpn
