// The virtual USB bus of simulated devices, served to the program as a link backend.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "UsbLink.h"

namespace quentaris::sim {

struct SimPacing {
  // Deliver replies at 115200 baud 8N1 (11520 bytes/s) with the FTDI latency-timer model: a reply tail
  // shorter than a USB packet is released only when the latency timer runs out.
  bool RealTime = false;
  std::chrono::milliseconds DefaultLatency{16};
};

class SimBus : public ILinkBackend {
 public:
  explicit SimBus(SimPacing pacing = {});

  // A device on the bus; position is the driver index while every device is present.
  std::shared_ptr<SimDevice> Plug(const SimModel& model);
  void Plug(std::shared_ptr<SimDevice> device);
  void Unplug(const std::shared_ptr<SimDevice>& device);
  // Another FTDI product that is not a QUENTARIS device (its description does not match).
  void PlugForeign(const std::string& description, const std::string& serial);
  // Reorder the driver's list (the same devices, another order).
  void Reverse();
  std::vector<std::shared_ptr<SimDevice>> Devices() const;

  // Fail the device count (the driver's list cannot be read).
  void SetCountFails(bool fails);
  // Devices with this USB serial stay listed, strings and all, but this user may not open them: Open
  // refuses with FT_DEVICE_NOT_OPENED and the snapshot marks them NoAccess (as the tty link does).
  void SetNoAccess(const std::string& usbSerial, bool noAccess);

  // Clock: tests can substitute their own; real time by default. With instant pacing a read never waits;
  // wait, when given, hears how long it would have (until its last byte came, or its whole time-out), so
  // a test's own clock can move on by that much.
  void SetClock(std::function<Clock::time_point()> now, std::function<void(Clock::duration)> wait = {});
  Clock::time_point Now() const;

  // Link backend. A device takes one handle at a time (a second Open gives FT_DEVICE_NOT_OPENED); a handle
  // whose device left the bus since it was opened (unplug, restart) fails every call but Close with
  // FT_IO_ERROR, also once the device is back. A foreign product takes writes and never answers.
  // Read-time-out 0 means no time-out: the read ends with the last byte that is on its way.
  FtStatus DeviceCount(uint32_t& count) override;
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override;
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override;
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override;
  // Both under the bus's lock, so the list cannot change between the look-up and the open. Entries are
  // vendor 0403, product 6001, at port path "1-<n>" for the n-th plug.
  FtStatus Snapshot(std::vector<TLinkEntry>& entries) override;
  FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) override;

  // Counters for tests.
  int OpenCount() const;
  int OpenPorts() const;  // ports open right now

  // Shared by the bus and its open ports (sim/SimBus.cpp).
  struct Impl;

 private:
  std::shared_ptr<Impl> m_Impl;
};

}  // namespace quentaris::sim
