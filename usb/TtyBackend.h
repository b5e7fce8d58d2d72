// The Linux tty link backend: USB serial ports found through sysfs and driven with termios.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "UsbLink.h"

namespace quentaris {

// One USB serial port as the sysfs tree describes it.
struct TtyEntry {
  std::string Name;         // tty name, e.g. "ttyUSB0"
  std::string Description;  // the USB device's product string
  std::string Serial;       // the USB device's serial number
  std::string UsbPath{};    // the USB device's sysfs name, its port path ("1-1.2")
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
};

// "ttyUSB2" before "ttyUSB10": runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b);

// Text of a sysfs attribute file without its trailing newline; empty when it cannot be read.
std::string ReadSysfsText(const std::string& path);

class TtyBackend : public ILinkBackend {
 public:
  // sysfsRoot holds class/tty; devRoot holds the device nodes.
  TtyBackend(std::string sysfsRoot, std::string devRoot);

  // The USB serial ports present now, in index order. Every call reads the tree again, so an index always
  // refers to the ports as they are at the time of the call, as with the vendor driver.
  [[nodiscard]] std::vector<TtyEntry> Scan() const;

  FtStatus DeviceCount(uint32_t& count) override;
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override;
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override;
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override;
  // From one reading of the tree. A port whose node this user may not open for reading and writing is
  // listed with NoAccess.
  FtStatus Snapshot(std::vector<TLinkEntry>& entries) override;
  // Opens the port whose sysfs strings match, and reads them again once it is open: had its name gone to
  // another device in between, that port is closed unused.
  FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) override;

  // Opens the node of one port by name (what Open does after the index lookup). noAccess, when given, is
  // set when the node refused this user.
  FtStatus OpenByName(const std::string& name, std::unique_ptr<ILinkPort>& port, bool* noAccess = nullptr);

  [[nodiscard]] const std::string& SysfsRoot() const { return m_SysfsRoot; }
  [[nodiscard]] const std::string& DevRoot() const { return m_DevRoot; }

 private:
  std::string m_SysfsRoot;
  std::string m_DevRoot;
};

}  // namespace quentaris
