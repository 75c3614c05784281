/*
 * Exposes the rows built by serverListRows as a flat Qt list model. data() maps each row's kind to
 * a string, gives every row its ad index, and answers the text, flag and selected roles only for
 * option rows. Those roles read the option that the row points at by index. Options, rows and the
 * selected id are all fixed when the model is built. A tap reaches the owner only through the
 * onSelect callback.
 */
#include "features/vpn/presentation/server_list_model.h"

namespace kelvra::vpn {

// rows_ is declared after options_, so it is initialised after it and reads the options that were
// just moved in. select() never changes selectedId_, so the selected role stays as it was built.
ServerListModel::ServerListModel(std::vector<ServerOption> options, std::optional<std::string> selectedId,
    std::function<void(const ServerOption &)> onSelect, QObject *parent)
    : QAbstractListModel(parent)
    , options_(std::move(options))
    , rows_(serverListRows(options_))
    , selectedId_(std::move(selectedId))
    , onSelect_(std::move(onSelect))
{
}

int ServerListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so no valid parent has children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ServerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size())) {
        return {};
    }
    const auto &row = rows_[std::size_t(index.row())];
    // Every row kind answers KindRole and AdIndexRole. Heading and option rows report an ad index
    // of -1.
    if (role == KindRole) {
        switch (row.kind) {
        case ServerListRow::Kind::heading:
            return QStringLiteral("heading");
        case ServerListRow::Kind::option:
            return QStringLiteral("option");
        case ServerListRow::Kind::adSlot:
            return QStringLiteral("ad");
        }
    }
    if (role == AdIndexRole) {
        return row.adIndex;
    }
    // A heading row has no text in the model. Its other roles are invalid, just like an ad's.
    if (row.kind != ServerListRow::Kind::option) {
        return {};
    }
    const auto &option = options_[std::size_t(row.optionIndex)];
    switch (role) {
    case TitleRole:
        return QString::fromStdString(option.title());
    case SecondLineRole:
        // A missing second line becomes an empty string.
        return QString::fromStdString(option.secondLine().value_or(""));
    case FlagRole:
        return QString::fromStdString(flagOf(option.countryCode()));
    case SelectedRole:
        // When no id was given, no row is selected.
        return selectedId_ && *selectedId_ == option.profile.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const
{
    return {{KindRole, "kind"}, {TitleRole, "title"}, {SecondLineRole, "secondLine"}, {FlagRole, "flag"},
        {SelectedRole, "selected"}, {AdIndexRole, "adIndex"}};
}

void ServerListModel::select(int row)
{
    // Taps on headings, ad slots or row numbers outside the list are ignored.
    if (row < 0 || row >= int(rows_.size()) || rows_[std::size_t(row)].kind != ServerListRow::Kind::option) {
        return;
    }
    if (onSelect_) {
        onSelect_(options_[std::size_t(rows_[std::size_t(row)].optionIndex)]);
    }
}

} // namespace kelvra::vpn
