// Which link backend a program talks through: the real USB link or the simulated device.
#pragma once

#include <memory>
#include <string>

#include "SimBus.h"
#include "UsbLink.h"

namespace quentaris {

// The built-in simulated bus: devices mobile devices with firmware older than the carried one, USB serial
// numbers QT000001, QT000002, ... and device serial numbers 100001, 100002, ...
std::shared_ptr<sim::SimBus> MakeSimulatedBus(int devices);

// Why no backend was chosen. The two call for different answers: a wrong value is the caller's mistake,
// a link that cannot start is the machine's state (no usbfs in a container, no sysfs in a sandbox).
enum class LinkChoiceFailure {
  None,
  UnknownValue,  // QUENTARIS_LINK names no link
  Unavailable,   // the named link exists but could not start here
};

// simulateOption is the --simulate option; envValue the QUENTARIS_LINK variable (nullptr when unset).
// Accepted values: "ftdi" (the default), "tty", "sim". Returns nullptr with error set for anything else
// or for a link that could not start, and failure saying which; there is no silent fallback.
std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue, std::string& error,
                                                LinkChoiceFailure& failure);
// The same for callers that treat both failures alike.
std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue,
                                                std::string& error);

}  // namespace quentaris
