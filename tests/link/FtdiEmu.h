// An FT232R chip played on an emulated usbfs node (umockdev), feeding a simulated device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace quentaris::test {

// One vendor control request as the chip saw it.
struct FtdiControl {
  uint8_t Request = 0;
  uint16_t Value = 0;
  uint16_t Index = 0;
};

// Everything that reached the chip, in order: control requests and bulk transfers ("ctl", "out", "in").
struct FtdiTrace {
  std::vector<FtdiControl> Controls;
  std::vector<std::string> Events;
};

// A testbed with FTDI devices on it, behind the root hub of bus 1 (listed by libusb like any device). Every device gets a sysfs entry (idVendor, product, serial, busnum,
// devnum, descriptors) and a usbfs node whose ioctls are answered by a chip model: vendor control
// requests, string descriptors, bulk OUT into the simulated device, bulk IN as 64-byte packets that
// start with the two modem-status bytes. Needs the umockdev preload (run under umockdev-wrapper).
class FtdiTestbed {
 public:
  FtdiTestbed();
  ~FtdiTestbed();
  FtdiTestbed(const FtdiTestbed&) = delete;
  FtdiTestbed& operator=(const FtdiTestbed&) = delete;

  [[nodiscard]] static bool Available();

  // Plugs a chip at bus 1, the given port path ("1-3", or "1-2.4" behind a hub, which is added with it), with
  // the device's USB strings; device may be null for a chip
  // with nothing behind it. Returns a handle for the calls below.
  int Plug(const std::string& port, uint16_t productId, const std::string& product, const std::string& serial,
           std::shared_ptr<sim::SimDevice> device);
  // Takes the chip off the bus: the sysfs entry goes and every open handle fails with ENODEV.
  void Unplug(int chip);
  // The chip leaves the bus the moment it has handed out its serial-number string: from then on every
  // request fails with ENODEV, while its sysfs entry (and so libusb's list) stays until Unplug. That is
  // the natural timing of a device restarting while the host looks it up.
  void LeaveAfterSerialRead(int chip);
  // The chip's usbfs node refuses (mode 000) or grants (mode 666) reading and writing; its sysfs entry stays
  // readable, as the kernel's is. Root meets the refusal only without its file capabilities (UserRights.h).
  void DenyAccess(int chip, bool deny);
  // Whether the kernel's serial driver is bound to the chip now (the model starts with it bound).
  [[nodiscard]] bool KernelDriverBound(int chip) const;
  [[nodiscard]] FtdiTrace Trace(int chip) const;
  void ClearTrace(int chip);

  struct Chip;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace quentaris::test
