#include "shell/update_area.h"

#include <charconv>

namespace kelvra::app::shell {

int buildNumber(std::string_view buildText)
{
    int value = 0;
    const auto [end, error] = std::from_chars(buildText.data(), buildText.data() + buildText.size(), value);
    if (error != std::errc() || end != buildText.data() + buildText.size()) {
        return 0;
    }
    return value;
}

bool bannerShown(const UpdateVerdict &update, std::optional<std::int64_t> dismissedBuild)
{
    return !(update.urgency == UpdateUrgency::available && dismissedBuild == update.latestBuild);
}

bool dismissible(const UpdateVerdict &update)
{
    return update.urgency == UpdateUrgency::available;
}

std::optional<QUrl> openTarget(const QString &urlText)
{
    const QUrl url(urlText, QUrl::StrictMode);
    if (urlText.isEmpty() || !url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    // The address comes from the backend: only a web page is opened, never a local file, a
    // script or another program's scheme.
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) {
        return std::nullopt;
    }
    return url;
}

} // namespace kelvra::app::shell
