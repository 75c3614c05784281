#pragma once

// Which renderer draws the window. OpenGL through a software rasteriser (Mesa's llvmpipe, as on
// a machine without a GPU or under Xvfb) costs more memory, start-up time and CPU per frame than
// Qt Quick's own software renderer, so without hardware OpenGL the window uses the latter.

#include <QString>

namespace kelvra::host {

struct GraphicsEnvironment {
    QString platformName; // the Qt platform plug-in in use ("xcb", "wayland", ...)
    bool backendChosen = false; // QT_QUICK_BACKEND or QSG_RHI_BACKEND set by the user
    bool softwareForced = false; // LIBGL_ALWAYS_SOFTWARE set
    bool renderNodeOpens = false; // a DRM render node this process may open
    bool displayOffersDri = false; // the X server offers DRI3 or DRI2 (direct rendering)
};

// True when the window should be drawn by Qt Quick's software renderer.
bool softwareRendererFits(const GraphicsEnvironment &environment);

// Reads the environment of this process (after the application object exists, before the first
// window) and selects the software renderer when it fits.
void chooseSceneGraphBackend();

} // namespace kelvra::host
