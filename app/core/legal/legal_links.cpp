/*
 * Turns the deployment settings' terms and privacy policy texts into QUrls, each built once on
 * first call as a function-local static and returned by reference.
 */
#include "core/legal/legal_links.h"

#include "kelvra/deployment_settings.h"

namespace kelvra::app {

const QUrl &termsOfServiceUrl()
{
    static const QUrl url(QString::fromUtf8(
        deployment::termsOfServiceUrl.data(), static_cast<qsizetype>(deployment::termsOfServiceUrl.size())));
    return url;
}

const QUrl &privacyPolicyUrl()
{
    static const QUrl url(QString::fromUtf8(
        deployment::privacyPolicyUrl.data(), static_cast<qsizetype>(deployment::privacyPolicyUrl.size())));
    return url;
}

} // namespace kelvra::app
