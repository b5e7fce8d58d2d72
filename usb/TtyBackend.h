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

  // Opens the node of one port by name (what Open does after the index lookup).
  FtStatus OpenByName(const std::string& name, std::unique_ptr<ILinkPort>& port);

  [[nodiscard]] const std::string& SysfsRoot() const { return m_SysfsRoot; }
  [[nodiscard]] const std::string& DevRoot() const { return m_DevRoot; }

 private:
  std::string m_SysfsRoot;
  std::string m_DevRoot;
};

}  // namespace quentaris
