/*
 * Checks the theme tokens and their helpers against fixed cases. It covers how translucent glass
 * fills are raised for drawing, and how blending light tokens into dark ones switches the aurora
 * flag while keeping both endpoints exact. It also checks that the light and dark palettes have
 * the expected contrast, and how the portal's colour-scheme number maps to a brightness.
 */
#include "core/theme/kelvra_tokens.h"

#include <cmath>
#include <gtest/gtest.h>

namespace kelvra::app::theme {
namespace {

TEST(GlassFill, TranslucentFillsAreRaised)
{
    struct Case {
        double alpha;
        double drawn;
    };
    // Each pair is an input alpha and its expected drawn alpha: a fully transparent fill still
    // comes out at 0.22, 0.90 is expected at full opacity, and 0.97 stays as it is.
    const Case cases[] = {{0.58, 0.80}, {0.97, 0.97}, {0.90, 1.0}, {0.0, 0.22}};
    for (const Case &c : cases) {
        QColor fill(255, 255, 255);
        fill.setAlphaF(static_cast<float>(c.alpha));
        EXPECT_NEAR(glassFillDrawn(fill).alphaF(), c.drawn, 0.01) << c.alpha;
    }
}

TEST(Tokens, AuroraFlagSwitchesAtTheMidpoint)
{
    const KelvraTokens &light = KelvraTokens::light();
    const KelvraTokens &dark = KelvraTokens::dark();
    struct Case {
        double t;
        bool aurora;
    };
    // The flag keeps the light side's value below t = 0.5 and takes the dark side's from 0.5 on,
    // and a NaN t is expected to give the dark side's value.
    const Case cases[] = {{0.0, true}, {0.49, true}, {0.5, false}, {1.0, false}, {std::nan(""), false}};
    for (const Case &c : cases) {
        EXPECT_EQ(light.lerp(&dark, c.t).showAurora, c.aurora) << c.t;
    }
    // A null target returns the tokens unchanged, whatever t is.
    EXPECT_EQ(light.lerp(nullptr, 0.7), light);
    EXPECT_EQ(light.lerp(&dark, 1.0).background.rgba(), dark.background.rgba());
    EXPECT_EQ(light.lerp(&dark, 0.0).accent.rgba(), light.accent.rgba());
}

TEST(Tokens, LightIsLightWithDarkTextAndDarkTheReverse)
{
    EXPECT_GT(KelvraTokens::light().background.lightnessF(), 0.9F);
    EXPECT_LT(KelvraTokens::light().textPrimary.lightnessF(), 0.2F);
    EXPECT_LT(KelvraTokens::dark().background.lightnessF(), 0.1F);
    EXPECT_GT(KelvraTokens::dark().textPrimary.lightnessF(), 0.9F);
    EXPECT_TRUE(KelvraTokens::light().showAurora);
    EXPECT_FALSE(KelvraTokens::dark().showAurora);
    EXPECT_LT(KelvraTokens::dark().glassFill.alphaF(), KelvraTokens::light().glassFill.alphaF());
}

TEST(ColorScheme, PortalPreferenceChoosesTheTheme)
{
    // Only 1 selects dark; no value, 0, 2 and an unknown 7 all give light.
    const std::pair<std::optional<unsigned>, Brightness> cases[] = {
        {std::nullopt, Brightness::light},
        {0U, Brightness::light},
        {1U, Brightness::dark},
        {2U, Brightness::light},
        {7U, Brightness::light},
    };
    for (const auto &[value, brightness] : cases) {
        EXPECT_EQ(brightnessFromColorScheme(value), brightness);
    }
    EXPECT_EQ(nameOf(GlassBorder::dashed), "GlassBorder.dashed");
}

} // namespace
} // namespace kelvra::app::theme
