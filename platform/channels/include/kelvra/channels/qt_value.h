#pragma once

// Conversions between channel values and QVariant, for code that hands values to QML.
//   null ↔ invalid QVariant (or std::nullptr_t), bool ↔ bool, integer ↔ qint64, double ↔ double,
//   text ↔ QString, bytes ↔ QByteArray, list ↔ QVariantList, map ↔ QVariantMap.
// Smaller integer types, float, QStringList and QVariantHash are accepted on the way in.

#include "kelvra/channels/value.h"

#include <QVariant>
#include <optional>

namespace kelvra::channels {

QVariant toQVariant(const Value &value);

// nullopt when the variant (or anything inside it) has a type with no channel form.
std::optional<Value> fromQVariant(const QVariant &variant);

} // namespace kelvra::channels
