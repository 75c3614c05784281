#pragma once

// The rules of the update area above the home screen: when the update banner shows, when it
// can be dismissed, what a dismissal stores, and which address its open action opens.

#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra::app::shell {

inline constexpr std::string_view dismissedBuildKey = "kelvra.update.dismissed_build";

enum class UpdateUrgency { none, available, required };

// What the area needs of the update verdict.
struct UpdateVerdict {
    UpdateUrgency urgency = UpdateUrgency::none;
    int latestBuild = 0;
    QString url;
};

// The build text read as an integer; 0 when it is not one.
int buildNumber(std::string_view buildText);

// False only for an available update whose latest build the user dismissed.
bool bannerShown(const UpdateVerdict &update, std::optional<std::int64_t> dismissedBuild);

// Only an available update can be dismissed.
bool dismissible(const UpdateVerdict &update);

// The address the open action opens; nothing when the text does not parse as one.
std::optional<QUrl> openTarget(const QString &urlText);

} // namespace kelvra::app::shell
