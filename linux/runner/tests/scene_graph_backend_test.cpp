/*
 * Table test of softwareRendererFits: each row pairs a GraphicsEnvironment with whether the
 * software renderer should be chosen, and the row's name is printed when it fails.
 */
#include "scene_graph_backend.h"

#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

struct RendererCase {
    const char *name;
    GraphicsEnvironment environment;
    bool software;
};

TEST(SceneGraphBackendTest, SoftwareRendererOnlyWithoutHardwareOpenGl)
{
    // Reading the rows: a true second flag always gives false, and offscreen gives false. On xcb,
    // only the fourth and fifth flags together, with the third false, keep hardware rendering.
    const RendererCase cases[] = {
        {"Xvfb: no direct rendering, no device", {"xcb", false, false, false, false}, true},
        {"Xvfb on a machine with a GPU", {"xcb", false, false, true, false}, true},
        {"X server with DRI but no device for us", {"xcb", false, false, false, true}, true},
        {"X server with DRI and a device", {"xcb", false, false, true, true}, false},
        {"Mesa told to rasterise in software", {"xcb", false, true, true, true}, true},
        {"the user chose a backend", {"xcb", true, false, false, false}, false},
        {"the user chose a backend and Mesa software", {"xcb", true, true, false, false}, false},
        {"Wayland with a device", {"wayland", false, false, true, false}, false},
        {"Wayland without a device", {"wayland", false, false, false, false}, true},
        {"Wayland (EGL plug-in) without a device", {"wayland-egl", false, false, false, false}, true},
        {"offscreen keeps Qt's choice", {"offscreen", false, false, false, false}, false},
    };
    for (const RendererCase &c : cases) {
        EXPECT_EQ(softwareRendererFits(c.environment), c.software) << c.name;
    }
}

} // namespace
} // namespace kelvra::host
