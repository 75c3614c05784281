#pragma once

// The main window's size as the host opens it, and the smallest size at which every screen is
// still whole (no control over a title, no card under the tab bar).

namespace kelvra::app {

inline constexpr int windowWidth = 420;
inline constexpr int windowHeight = 760;
inline constexpr int minimumWindowWidth = 360;
inline constexpr int minimumWindowHeight = 640;

} // namespace kelvra::app
