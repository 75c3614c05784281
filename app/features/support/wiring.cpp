/*
 * Registers a SupportReportApi singleton built over the locator's RestClient and the given token
 * provider.
 */
#include "features/support/wiring.h"

namespace kelvra::support {

void registerSupportReportApi(app::ServiceLocator &locator, SupportReportApi::TokenProvider token)
{
    auto client = locator.get<app::network::RestClient>();
    locator.registerSingleton<SupportReportApi>(std::make_shared<SupportReportApi>(*client, std::move(token)));
}

} // namespace kelvra::support
