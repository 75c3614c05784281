#pragma once

#include "core/di/service_locator.h"
#include "features/support/support_report_api.h"

namespace kelvra::support {

// Registers the SupportReportApi over the registered backend client.
void registerSupportReportApi(app::ServiceLocator &locator, SupportReportApi::TokenProvider token);

} // namespace kelvra::support
