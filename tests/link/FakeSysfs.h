// A throw-away sysfs and /dev tree in a temporary folder, laid out as the kernel lays out tty devices.
#pragma once

#include <filesystem>
#include <string>

namespace quentaris::test {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // A USB serial port: the USB device folder usbPath (e.g. "usb1/1-1") with idVendor, product and serial,
  // its interface folder and the tty below it. classIsLink makes class/tty/NAME a symbolic link into the
  // device tree as the kernel does; otherwise it is a folder that only holds the device link.
  void AddUsbTty(const std::string& name, const std::string& usbPath, const std::string& product,
                 const std::string& serial, bool classIsLink = true);
  // A serial port on the mainboard: a device link, but no USB device above it.
  void AddPlatformTty(const std::string& name);
  // A virtual terminal: no device link at all.
  void AddVirtualTty(const std::string& name);
  void RemoveTty(const std::string& name);

  // Points dev/NAME at target (a pty slave), replacing what was there; an empty target removes the node.
  void LinkNode(const std::string& name, const std::string& target);

  [[nodiscard]] std::string SysRoot() const { return (m_Root / "sys").string(); }
  [[nodiscard]] std::string DevRoot() const { return (m_Root / "dev").string(); }
  [[nodiscard]] std::string Root() const { return m_Root.string(); }

 private:
  std::filesystem::path m_Root;
};

}  // namespace quentaris::test
