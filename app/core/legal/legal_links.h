#pragma once

#include <QUrl>

namespace kelvra::app {

// The end-user licence terms and the privacy policy, shown by the settings screen.
const QUrl &termsOfServiceUrl();
const QUrl &privacyPolicyUrl();

} // namespace kelvra::app
