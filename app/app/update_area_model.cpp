/*
 * Turns the profiles answer's "update" member into what the update banner shows. setUpdateJson
 * stores the AppUpdate for the configured build and emits changed; the getters then derive QML
 * values from it, several through shell's rules via verdictOf. dismiss writes the latest build to
 * preferences, and shown reads it back from there, so the model keeps no dismissal state of its
 * own.
 */
#include "app/update_area_model.h"

#include "shell/update_area.h"

namespace kelvra::app {

namespace {

// Each appupdate urgency maps to shell's enumerator of the same name, and the build and URL are
// copied along, so shell's banner rules can judge the update.
shell::UpdateVerdict verdictOf(const appupdate::AppUpdate &update)
{
    shell::UpdateVerdict verdict;
    switch (update.urgency) {
    case appupdate::UpdateUrgency::available:
        verdict.urgency = shell::UpdateUrgency::available;
        break;
    case appupdate::UpdateUrgency::required:
        verdict.urgency = shell::UpdateUrgency::required;
        break;
    case appupdate::UpdateUrgency::none:
        verdict.urgency = shell::UpdateUrgency::none;
        break;
    }
    verdict.latestBuild = update.latestBuild;
    verdict.url = QString::fromStdString(update.url);
    return verdict;
}

} // namespace

UpdateAreaModel::UpdateAreaModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , inputs_(std::move(inputs))
{
}

void UpdateAreaModel::setUpdateJson(const std::optional<nlohmann::ordered_json> &update)
{
    // A nullopt holder value goes through updateFor like any other, which judges it against
    // inputs_.build.
    update_ = appupdate::updateFor(update, inputs_.build);
    emit changed();
}

std::optional<std::int64_t> UpdateAreaModel::dismissedBuild() const
{
    // Without preferences, no build counts as dismissed.
    if (!inputs_.preferences) {
        return std::nullopt;
    }
    return inputs_.preferences->getInt(std::string(shell::dismissedBuildKey));
}

bool UpdateAreaModel::shown() const
{
    // An update of urgency none is never shown, whatever shell's rule says.
    return update_.urgency != appupdate::UpdateUrgency::none
        && shell::bannerShown(verdictOf(update_), dismissedBuild());
}

QString UpdateAreaModel::urgency() const
{
    switch (update_.urgency) {
    case appupdate::UpdateUrgency::available:
        return QStringLiteral("available");
    case appupdate::UpdateUrgency::required:
        return QStringLiteral("required");
    case appupdate::UpdateUrgency::none:
        break;
    }
    // Reached for none, and for any value outside the listed enumerators.
    return QStringLiteral("none");
}

QString UpdateAreaModel::message() const
{
    return QString::fromStdString(appupdate::bannerMessage(update_));
}

QString UpdateAreaModel::url() const
{
    return QString::fromStdString(update_.url);
}

bool UpdateAreaModel::dismissible() const
{
    return shell::dismissible(verdictOf(update_));
}

void UpdateAreaModel::open()
{
    // When openTarget rejects the URL, or no opener was given, nothing is opened.
    const auto target = shell::openTarget(url());
    if (target && inputs_.openUrl) {
        inputs_.openUrl(*target);
    }
}

void UpdateAreaModel::dismiss()
{
    if (!dismissible() || !inputs_.preferences) {
        return;
    }
    // Emitting changed makes shown be read again with the newly stored dismissed build.
    inputs_.preferences->setInt(std::string(shell::dismissedBuildKey), update_.latestBuild);
    emit changed();
}

} // namespace kelvra::app
