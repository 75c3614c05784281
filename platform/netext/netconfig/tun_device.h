#pragma once

#include <string>

namespace kelvra::netext {

// Opens /dev/net/tun and makes a TUN device (IFF_TUN | IFF_NO_PI) of that name; the device lives
// while a descriptor of it is open. The descriptor, or -1 with errno set.
int createTunDevice(const std::string &name);

} // namespace kelvra::netext
