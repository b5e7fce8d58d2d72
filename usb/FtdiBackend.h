// The libftdi1 link backend: FTDI devices reached over libusb, the way the vendor driver reaches them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "UsbLink.h"

namespace quentaris {

// Where a device sits on the bus. The address changes whenever the device enumerates again (after a
// restart); bus and port path stay, so they name "the same socket" across restarts.
struct UsbLocation {
  uint8_t Bus = 0;
  std::vector<uint8_t> Ports;
  uint8_t Address = 0;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted comparison
  auto operator<=>(const UsbLocation&) const = default;
};

class FtdiBackend : public ILinkBackend {
 public:
  // Null with a reason in error when libusb cannot be started.
  static std::shared_ptr<FtdiBackend> Create(std::string& error);
  ~FtdiBackend() override;
  FtdiBackend(const FtdiBackend&) = delete;
  FtdiBackend& operator=(const FtdiBackend&) = delete;

  // Every device of vendor 0x0403 now on the bus, in index order (bus, then port path, then address).
  [[nodiscard]] std::vector<UsbLocation> Devices();

  FtStatus DeviceCount(uint32_t& count) override;
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override;
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override;
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override;
  // One enumeration each. A device this user may not open is listed with NoAccess (its strings from sysfs
  // where readable).
  FtStatus Snapshot(std::vector<TLinkEntry>& entries) override;
  FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) override;

  // Hands the devices this program took from the kernel's serial driver back to it. Runs by itself when the
  // backend and its last port are gone; the program's end calls it so that it happens in any case.
  void Shutdown();
  // Devices taken from the kernel driver and not yet handed back.
  [[nodiscard]] std::vector<UsbLocation> Detached() const;

  // State shared by the backend and its ports (usb/FtdiBackend.cpp).
  struct Shared;

 private:
  explicit FtdiBackend(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> m_Shared;
};

}  // namespace quentaris
