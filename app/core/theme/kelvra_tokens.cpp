/*
 * Holds the two fixed token sets, the blend between them, the opacity rule for glass fills, the
 * tables of text styles and aurora blooms, and the mapping from the portal's colour-scheme value.
 * Each set and table is a function-local static. It is built on the first call and returned by
 * const reference, so every caller shares one instance. lerp builds a new set on the way from this
 * set to another, and of picks one of the two sets by Brightness.
 */
#include "core/theme/kelvra_tokens.h"

#include <algorithm>
#include <cmath>

namespace kelvra::app::theme {

namespace {

// QRgb keeps alpha in its top byte, and fromRgba keeps it, so the translucent tokens stay
// translucent; the plain QColor(QRgb) constructor would make them opaque.
QColor argb(QRgb value)
{
    return QColor::fromRgba(value);
}

// Blends each channel in a straight line in floating point, alpha included: t = 0 gives a, t = 1
// gives b, and t = 0.25 between red 0.0 and 1.0 gives 0.25. t is not clamped here.
QColor mix(const QColor &a, const QColor &b, double t)
{
    auto channel = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(static_cast<float>(channel(a.redF(), b.redF())),
        static_cast<float>(channel(a.greenF(), b.greenF())), static_cast<float>(channel(a.blueF(), b.blueF())),
        static_cast<float>(channel(a.alphaF(), b.alphaF())));
}

} // namespace

const KelvraTokens &KelvraTokens::light()
{
    // Designated initialisers must follow the member order declared in the header. Because the set
    // is a static local, it is built once and the returned reference stays valid for the life of
    // the program.
    static const KelvraTokens tokens {
        .background = argb(0xFFFFFFFF),
        .showAurora = true,
        .textPrimary = argb(0xFF14121C),
        .textSecondary = argb(0xFF5E5A6B),
        .glassFill = argb(0x94FFFFFF),
        .glassEdge = argb(0xB3FFFFFF),
        .tileFill = argb(0x99FFFFFF),
        .accent = argb(0xFF5B21B6),
        .outline = argb(0x2914121C),
        .coral = argb(0xFFD9785B),
        .amber = argb(0xFFB7791F),
        .indigo = argb(0xFF3730A3),
        .solidFill = argb(0xFFF2F1F5),
        .solidEdge = argb(0xFFD4D2DB),
    };
    return tokens;
}

const KelvraTokens &KelvraTokens::dark()
{
    static const KelvraTokens tokens {
        .background = argb(0xFF0B0A10),
        .showAurora = false,
        .textPrimary = argb(0xFFF4F2FA),
        .textSecondary = argb(0xFFB4B0C2),
        .glassFill = argb(0x14FFFFFF),
        .glassEdge = argb(0x1FFFFFFF),
        .tileFill = argb(0x17FFFFFF),
        .accent = argb(0xFFC4A5FF),
        .outline = argb(0x40FFFFFF),
        .coral = argb(0xFFF4A58A),
        .amber = argb(0xFFF6C768),
        .indigo = argb(0xFFA5B4FC),
        .solidFill = argb(0xFF1C1B22),
        .solidEdge = argb(0xFF2E2C36),
    };
    return tokens;
}

const KelvraTokens &KelvraTokens::of(Brightness brightness)
{
    // Any value other than dark falls back to the light set.
    return brightness == Brightness::dark ? dark() : light();
}

KelvraTokens KelvraTokens::lerp(const KelvraTokens *other, double t) const
{
    // With no target set, the result is a copy of this set whatever t is.
    if (other == nullptr) {
        return *this;
    }
    // A NaN t would make every channel NaN, so it is treated as 1.0, which gives the target's
    // colours outright.
    const double f = std::isnan(t) ? 1.0 : t;
    KelvraTokens out;
    out.background = mix(background, other->background, f);
    // A flag cannot be blended, so it switches at the midpoint: t = 0.49 keeps this set's flag and
    // t = 0.5 takes the other's. A NaN t also takes the other's, matching the colours.
    out.showAurora = (std::isnan(t) || t >= 0.5) ? other->showAurora : showAurora;
    out.textPrimary = mix(textPrimary, other->textPrimary, f);
    out.textSecondary = mix(textSecondary, other->textSecondary, f);
    out.glassFill = mix(glassFill, other->glassFill, f);
    out.glassEdge = mix(glassEdge, other->glassEdge, f);
    out.tileFill = mix(tileFill, other->tileFill, f);
    out.accent = mix(accent, other->accent, f);
    out.outline = mix(outline, other->outline, f);
    out.coral = mix(coral, other->coral, f);
    out.amber = mix(amber, other->amber, f);
    out.indigo = mix(indigo, other->indigo, f);
    out.solidFill = mix(solidFill, other->solidFill, f);
    out.solidEdge = mix(solidEdge, other->solidEdge, f);
    return out;
}

QColor glassFillDrawn(const QColor &fill)
{
    // A fill that is nearly opaque is drawn as given. Any other fill gains 0.22 alpha, capped at
    // 1: an alpha of 0.50 is drawn at 0.72, and 0.90 is drawn at 1.0.
    if (fill.alphaF() >= 0.95F) {
        return fill;
    }
    QColor raised = fill;
    raised.setAlphaF(std::min(1.0F, fill.alphaF() + 0.22F));
    return raised;
}

QString nameOf(GlassBorder border)
{
    // Any value other than dashed is named solid.
    return border == GlassBorder::dashed ? QStringLiteral("GlassBorder.dashed") : QStringLiteral("GlassBorder.solid");
}

const std::vector<TextStyle> &textStyles()
{
    // Each entry gives the name, size, weight, optional letter spacing, optional line height and
    // the secondary flag, in the field order of TextStyle. A field left as nullopt stays unset.
    static const std::vector<TextStyle> styles {
        {"headlineSmall", 26, 700, -0.52, std::nullopt, false},
        {"titleLarge", 22, 700, -0.44, std::nullopt, false},
        {"titleMedium", 19, 600, -0.19, std::nullopt, false},
        {"titleSmall", 16, 600, std::nullopt, std::nullopt, false},
        {"bodyLarge", 15, 400, std::nullopt, 1.5, true},
        {"bodyMedium", 14, 600, std::nullopt, std::nullopt, false},
        {"bodySmall", 13, 600, std::nullopt, std::nullopt, true},
        {"labelMedium", 12, 600, 0.48, std::nullopt, true},
        {"labelSmall", 11, 600, std::nullopt, std::nullopt, true},
    };
    return styles;
}

const std::vector<AuroraBloom> &auroraBlooms()
{
    // Each entry gives radiusX, radiusY, centreX and centreY as fractions of the painted area,
    // then a QRgb colour whose top byte is its alpha.
    static const std::vector<AuroraBloom> blooms {
        {0.58, 0.42, 0.18, 0.12, 0x6B8E2DE2},
        {0.52, 0.38, 0.88, 0.08, 0x66D43F8D},
        {0.66, 0.48, 0.82, 0.74, 0x574A00E0},
        {0.52, 0.40, 0.08, 0.88, 0x5700C9FF},
    };
    return blooms;
}

Brightness brightnessFromColorScheme(std::optional<unsigned> portalValue)
{
    // Comparing an empty optional with 1U yields false, so no portal reads as light, as do 0, 2
    // and any other value.
    return portalValue == 1U ? Brightness::dark : Brightness::light;
}

} // namespace kelvra::app::theme
