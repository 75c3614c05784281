#include "frame_log.h"

#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kelvra::host {

void logFramesWhenAsked(QQuickWindow &window)
{
    const char *path = std::getenv("KELVRA_FRAME_LOG");
    if (path == nullptr || path[0] != '/') {
        return;
    }
    // A file the benchmark made for this run; never one a link points at.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // On the render thread, where the frame was shown: the time is the frame's own.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [fd] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            char line[32];
            const int length = std::snprintf(line, sizeof line, "%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            [[maybe_unused]] const ssize_t written = ::write(fd, line, static_cast<size_t>(length));
        },
        Qt::DirectConnection);
}

} // namespace kelvra::host
