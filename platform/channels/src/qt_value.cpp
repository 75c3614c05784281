/*
 * Converts between channel Values and QVariants recursively. toQVariant handles every kind, while
 * fromQVariant relies on convert, which reports failure through its bool. Because of this, one
 * unsupported item at any depth makes the whole result nullopt.
 */
#include "kelvra/channels/qt_value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <limits>

namespace kelvra::channels {

QVariant toQVariant(const Value &value)
{
    switch (value.kind()) {
    case Value::Kind::null:
        return {};
    case Value::Kind::boolean:
        return QVariant(*value.asBool());
    case Value::Kind::integer:
        return QVariant(static_cast<qint64>(*value.asInt()));
    case Value::Kind::real:
        return QVariant(*value.asDouble());
    case Value::Kind::text:
        return QVariant(QString::fromStdString(*value.asText()));
    case Value::Kind::bytes: {
        const Bytes &bytes = *value.asBytes();
        // Copies the bytes; the cast only changes the element type to what QByteArray takes.
        return QVariant(QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
    case Value::Kind::list: {
        QVariantList list;
        for (const Value &item : *value.asList()) {
            list.append(toQVariant(item));
        }
        return list;
    }
    case Value::Kind::map: {
        QVariantMap map;
        for (const auto &[key, item] : *value.asMap()) {
            map.insert(QString::fromStdString(key), toQVariant(item));
        }
        return map;
    }
    }
    // Reached only for a kind outside the enum; gives the same invalid variant as null.
    return {};
}

namespace {

bool convert(const QVariant &variant, Value &out);

// Serves both QVariantMap and QVariantHash, which share key()/value() iteration; Map sorts the
// keys, so hash order does not matter.
template <typename Container> bool convertMap(const Container &container, Value &out)
{
    Map map;
    for (auto it = container.cbegin(); it != container.cend(); ++it) {
        Value item;
        if (!convert(it.value(), item)) {
            return false;
        }
        map.emplace(it.key().toStdString(), std::move(item));
    }
    // out is written only after every item converted, so a failure leaves it untouched.
    out = Value(std::move(map));
    return true;
}

bool convert(const QVariant &variant, Value &out)
{
    // An invalid QVariant becomes null.
    if (!variant.isValid()) {
        out = Value();
        return true;
    }
    switch (variant.metaType().id()) {
    case QMetaType::Nullptr:
        out = Value();
        return true;
    case QMetaType::Bool:
        out = Value(variant.toBool());
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::LongLong:
        // All of these fit in 64 signed bits, so toLongLong loses nothing.
        out = Value(static_cast<std::int64_t>(variant.toLongLong()));
        return true;
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong number = variant.toULongLong();
        // Unsigned values above the int64 maximum fail rather than wrap: 2^63 gives false, not a
        // negative number.
        if (number > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = Value(static_cast<std::int64_t>(number));
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        // Float is widened to double.
        out = Value(variant.toDouble());
        return true;
    case QMetaType::QString:
        out = Value(variant.toString().toStdString());
        return true;
    case QMetaType::QByteArray: {
        const QByteArray bytes = variant.toByteArray();
        out = Value(Bytes(bytes.begin(), bytes.end()));
        return true;
    }
    case QMetaType::QStringList: {
        List list;
        for (const QString &text : variant.toStringList()) {
            list.emplace_back(text.toStdString());
        }
        out = Value(std::move(list));
        return true;
    }
    case QMetaType::QVariantList: {
        List list;
        for (const QVariant &item : variant.toList()) {
            Value converted;
            if (!convert(item, converted)) {
                return false;
            }
            list.push_back(std::move(converted));
        }
        out = Value(std::move(list));
        return true;
    }
    case QMetaType::QVariantMap:
        return convertMap(variant.toMap(), out);
    case QMetaType::QVariantHash:
        return convertMap(variant.toHash(), out);
    default:
        // Any type not listed, such as QDateTime, has no channel form.
        return false;
    }
}

} // namespace

std::optional<Value> fromQVariant(const QVariant &variant)
{
    // Starts as a null Value for convert to fill; a failed conversion empties the optional.
    std::optional<Value> result(std::in_place);
    if (!convert(variant, *result)) {
        result.reset();
    }
    return result;
}

} // namespace kelvra::channels
