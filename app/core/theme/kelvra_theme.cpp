/*
 * Implements the animated theme. The constructor sets up a 0-to-1 animation, and each of its steps
 * blends the tokens the change started from toward the tokens of the current brightness. setDark
 * restarts that animation on each real change. The other methods turn fixed data into the plain
 * maps and lists that QML reads, and registerQmlTypes builds the singleton from the desktop's
 * preference and hooks it to portal changes.
 */
#include "core/theme/kelvra_theme.h"

#include "core/theme/desktop_color_scheme.h"

#include <QQmlEngine>

namespace kelvra::app::theme {

KelvraTheme::KelvraTheme(Brightness initial, QObject *parent)
    : QObject(parent)
    , brightness_(initial)
    , from_(KelvraTokens::of(initial))
    , current_(KelvraTokens::of(initial))
{
    animation_.setDuration(changeAnimationMs);
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The target is looked up from brightness_ on every step, so it follows the latest
        // setDark; at value 1.0, current_ equals the target tokens.
        current_ = from_.lerp(&KelvraTokens::of(brightness_), value.toDouble());
        emit tokensChanged();
    });
}

void KelvraTheme::setDark(bool dark)
{
    const Brightness next = dark ? Brightness::dark : Brightness::light;
    // Setting the same brightness again leaves a running animation going rather than restarting
    // it.
    if (next == brightness_) {
        return;
    }
    animation_.stop();
    // Starting from what is shown now, not from the old target, stops a reversal from jumping:
    // switching back at t = 0.4 blends from that 40% mix toward the original tokens.
    from_ = current_;
    // Must change before start, because the step handler reads it to find the target.
    brightness_ = next;
    emit brightnessChanged();
    animation_.start();
}

QColor KelvraTheme::onAccent() const
{
    // Chosen from the target brightness, so it flips at once when setDark is called instead of
    // blending with the other tokens.
    return dark() ? QColor::fromRgba(0xFF1D1D1F) : QColor(Qt::white);
}

QVariantMap KelvraTheme::text() const
{
    QVariantMap styles;
    // Keyed by style name, so a repeated name keeps only the last style.
    for (const TextStyle &style : textStyles()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("size"), style.size);
        entry.insert(QStringLiteral("weight"), style.weight);
        // An unset letter spacing becomes 0.0 and an unset line height becomes 1.0.
        entry.insert(QStringLiteral("letterSpacing"), style.letterSpacing.value_or(0.0));
        entry.insert(QStringLiteral("lineHeight"), style.lineHeight.value_or(1.0));
        entry.insert(QStringLiteral("secondary"), style.secondary);
        styles.insert(style.name, entry);
    }
    return styles;
}

QVariantList KelvraTheme::auroraBloomList() const
{
    QVariantList list;
    for (const AuroraBloom &bloom : auroraBlooms()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("radiusX"), bloom.radiusX);
        entry.insert(QStringLiteral("radiusY"), bloom.radiusY);
        entry.insert(QStringLiteral("centreX"), bloom.centreX);
        entry.insert(QStringLiteral("centreY"), bloom.centreY);
        // CSS forms, which the canvas reads.
        const QColor colour = QColor::fromRgba(bloom.colour);
        const QString rgb = QStringLiteral("%1,%2,%3").arg(colour.red()).arg(colour.green()).arg(colour.blue());
        // Alpha is written with three decimals, so a bloom with alpha 0.5 reads as
        // rgba(r,g,b,0.500).
        entry.insert(QStringLiteral("colour"), QStringLiteral("rgba(%1,%2)").arg(rgb).arg(colour.alphaF(), 0, 'f', 3));
        // The same hue with alpha 0.
        entry.insert(QStringLiteral("clear"), QStringLiteral("rgba(%1,0)").arg(rgb));
        list.append(entry);
    }
    return list;
}

void KelvraTheme::registerQmlTypes()
{
    qmlRegisterSingletonType<KelvraTheme>("Kelvra.Theme", 1, 0, "Theme", [](QQmlEngine *engine, QJSEngine *) {
        // Brightness is read from the portal when the engine asks for the singleton; later changes
        // arrive through follow.
        auto *theme = new KelvraTheme(desktopBrightness());
        DesktopColorScheme::follow(theme);
        Q_UNUSED(engine);
        return theme;
    });
}

} // namespace kelvra::app::theme
