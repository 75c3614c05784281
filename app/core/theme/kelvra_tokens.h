#pragma once

// The UI layer's visual language: the two token sets, the text styles, the glass fill rule and
// the aurora's blooms. Views read the tokens through KelvraTheme; the rules live here so tests
// reach them.

#include <QColor>
#include <QString>
#include <optional>
#include <vector>

namespace kelvra::app::theme {

enum class Brightness { light, dark };

struct KelvraTokens {
    QColor background;
    bool showAurora = false;
    QColor textPrimary;
    QColor textSecondary;
    QColor glassFill;
    QColor glassEdge;
    QColor tileFill;
    QColor accent;
    QColor outline;
    QColor coral;
    QColor amber;
    QColor indigo;
    QColor solidFill;
    QColor solidEdge;

    static const KelvraTokens &light();
    static const KelvraTokens &dark();
    static const KelvraTokens &of(Brightness brightness);

    // Colours interpolated linearly; the aurora flag follows the other set from the midpoint
    // (or when t is not a number). Without another set, this set.
    KelvraTokens lerp(const KelvraTokens *other, double t) const;

    bool operator==(const KelvraTokens &) const = default;
};

// The colour a glass panel is drawn with: a fill below 0.95 opacity is raised by 0.22.
QColor glassFillDrawn(const QColor &fill);

enum class GlassBorder { solid, dashed };
QString nameOf(GlassBorder border); // "GlassBorder.solid"

struct TextStyle {
    QString name;
    int size = 0;
    int weight = 400;
    std::optional<double> letterSpacing;
    std::optional<double> lineHeight;
    bool secondary = false;
};
const std::vector<TextStyle> &textStyles();

// One bloom of the aurora: radii and centre as fractions of the painted area.
struct AuroraBloom {
    double radiusX;
    double radiusY;
    double centreX;
    double centreY;
    QRgb colour;
};
const std::vector<AuroraBloom> &auroraBlooms();
inline constexpr QRgb auroraBase = 0xFFFFFFFF;
// Where the bloom's colour has faded to nothing along its radius.
inline constexpr double auroraFadeStop = 0.72;

// The desktop portal's org.freedesktop.appearance color-scheme: 1 prefers dark; 2, 0, an
// unknown value or no portal mean light.
Brightness brightnessFromColorScheme(std::optional<unsigned> portalValue);

} // namespace kelvra::app::theme
