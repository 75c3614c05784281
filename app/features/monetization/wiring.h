#pragma once

// The monetization feature's place in the start-up's object graph.

#include "core/di/service_locator.h"

#include <string>

namespace kelvra::app::ads {

// The remote configuration's default ad policy text: the built-in policy.
std::string defaultPolicyText();

// Registers, as the process's ad policy, the one the registered remote configuration holds now
// (fixed for this run), then the ad gate over it.
void registerMonetization(ServiceLocator &locator);

} // namespace kelvra::app::ads
