// Which listed devices a command works on: by device serial, by USB serial, by USB port, all, or the only one.
#pragma once

#include <vector>

#include "CliCommon.h"

namespace quentaris::cli {

// Never a guess: an unknown or ambiguous choice, or several devices without one, is a failure (fatal set).
// listed holds devices this user may not open too (NoAccess): they count as present and may be chosen by
// USB serial number or port, so that their update fails saying why, but no device serial number names them.
// A port is the USB port path the link lists ("1-1.2"); a device whose port is unknown is at no port.
bool ChooseDevices(const TCliOptions& o, const std::vector<TListedDevice>& listed,
                   std::vector<TListedDevice>& chosen, TFatal& fatal);

}  // namespace quentaris::cli
