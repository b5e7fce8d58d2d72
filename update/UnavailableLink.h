// The link a program falls back to when the chosen one could not start: it reaches no device at all.
#pragma once

#include <memory>

#include "UsbLink.h"

namespace quentaris {

// Every call fails; the device count with FT_OTHER_ERROR, so a scan pass ends with an empty list exactly as
// it does when the driver cannot count, and the window asks for a device to be connected.
std::shared_ptr<ILinkBackend> MakeUnavailableLink();

}  // namespace quentaris
