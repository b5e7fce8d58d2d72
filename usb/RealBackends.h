// Factories of the link backends that reach real devices: libftdi1 over USB, and the kernel's serial ttys.
#pragma once

#include <memory>
#include <string>

#include "UsbLink.h"

namespace quentaris {

// The libftdi1 backend: lists every device of vendor 0x0403 without touching its serial port and opens it
// without pulsing DTR or RTS. Null with a reason in error when libusb cannot be started.
std::shared_ptr<ILinkBackend> MakeFtdiBackend(std::string& error);

// The tty backend: USB serial ports found under $QUENTARIS_SYSFS_ROOT/class/tty (default /sys), opened at
// $QUENTARIS_DEV_ROOT/NAME (default /dev). Null with a reason in error when the sysfs root is unusable.
std::shared_ptr<ILinkBackend> MakeTtyBackend(std::string& error);

}  // namespace quentaris
