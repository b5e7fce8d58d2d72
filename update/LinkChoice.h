// Which link backend a program talks through: the real USB link or the simulated device.
#pragma once

#include <memory>
#include <string>

#include "UsbLink.h"

namespace quentaris {

// simulateOption is the --simulate option; envValue the QUENTARIS_LINK variable (nullptr when unset).
// Accepted values: "ftdi" (the default), "tty", "sim". Returns nullptr with error set for anything else
// or for a link this build does not have; there is no silent fallback.
std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue,
                                                std::string& error);

}  // namespace quentaris
