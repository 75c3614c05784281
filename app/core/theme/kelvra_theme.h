/*
 * Declares the theme object that QML binds to. brightness_ holds the brightness being moved to,
 * from_ holds the tokens shown when the last change began, and current_ holds the blend the
 * animation has reached. Every token getter reads current_. The dark property and its
 * brightnessChanged signal flip at once on setDark, while the token properties notify through
 * tokensChanged on each animation step. error, text and auroraBlooms do not depend on brightness
 * and are declared constant.
 */
#pragma once

// The theme the views read (QML singleton "Theme" of the module Kelvra.Theme): the current
// tokens, animated over 200 ms when the brightness changes, and the text styles.

#include "core/theme/kelvra_tokens.h"

#include <QColor>
#include <QObject>
#include <QVariantAnimation>
#include <QVariantList>
#include <QVariantMap>

class QQmlEngine;
class QJSEngine;

namespace kelvra::app::theme {

class KelvraTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY brightnessChanged)
    Q_PROPERTY(QColor background READ background NOTIFY tokensChanged)
    Q_PROPERTY(bool showAurora READ showAurora NOTIFY tokensChanged)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY tokensChanged)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY tokensChanged)
    Q_PROPERTY(QColor glassFill READ glassFill NOTIFY tokensChanged)
    Q_PROPERTY(QColor glassFillDrawn READ glassFillDrawn NOTIFY tokensChanged)
    Q_PROPERTY(QColor glassEdge READ glassEdge NOTIFY tokensChanged)
    Q_PROPERTY(QColor tileFill READ tileFill NOTIFY tokensChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY tokensChanged)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY tokensChanged)
    Q_PROPERTY(QColor outline READ outline NOTIFY tokensChanged)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QVariantMap text READ text CONSTANT)
    Q_PROPERTY(QVariantList auroraBlooms READ auroraBloomList CONSTANT)
public:
    // Length of the blend from the old tokens to the new ones after setDark.
    static constexpr int changeAnimationMs = 200;

    // Starts with nothing to animate: both from_ and current_ are the tokens of initial.
    explicit KelvraTheme(Brightness initial, QObject *parent = nullptr);

    // Reports the target, so it is already true for the whole blend toward dark.
    bool dark() const { return brightness_ == Brightness::dark; }
    void setDark(bool dark);
    // In the middle of a change this is a blend of both palettes, not either preset.
    const KelvraTokens &tokens() const { return current_; }

    QColor background() const { return current_.background; }
    bool showAurora() const { return current_.showAurora; }
    QColor textPrimary() const { return current_.textPrimary; }
    QColor textSecondary() const { return current_.textSecondary; }
    QColor glassFill() const { return current_.glassFill; }
    // Derived from the blended fill on each read, so it follows the animation too.
    QColor glassFillDrawn() const { return theme::glassFillDrawn(current_.glassFill); }
    QColor glassEdge() const { return current_.glassEdge; }
    QColor tileFill() const { return current_.tileFill; }
    QColor accent() const { return current_.accent; }
    QColor onAccent() const;
    QColor outline() const { return current_.outline; }
    // The same colour in light and dark, which is why the property is CONSTANT.
    QColor error() const { return QColor::fromRgba(0xFFE08A5F); }
    QVariantMap text() const;
    QVariantList auroraBloomList() const;

    // Makes "import Kelvra.Theme" give every engine one theme that follows the desktop's
    // colour scheme.
    static void registerQmlTypes();

signals:
    void brightnessChanged();
    // Emitted on each animation step, so bound views update throughout the change.
    void tokensChanged();

private:
    // Set only by the constructor and setDark.
    Brightness brightness_;
    // Start of the running blend; it equals current_ until the first change.
    KelvraTokens from_;
    KelvraTokens current_;
    // Held by value; it drives current_ from 0 to 1 over changeAnimationMs.
    QVariantAnimation animation_;
};

} // namespace kelvra::app::theme
