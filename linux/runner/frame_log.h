#pragma once

// A benchmark's view of the window's frames: where KELVRA_FRAME_LOG names an absolute path, every
// frame the window shows appends one line (the wall-clock time in nanoseconds) to that file.
// Off unless the variable is set.

class QQuickWindow;

namespace kelvra::host {

void logFramesWhenAsked(QQuickWindow &window);

} // namespace kelvra::host
