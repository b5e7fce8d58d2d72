// Fuzz harness for the tty backend's enumeration: product, serial and vendor-id attribute files with
// arbitrary contents in a throw-away sysfs tree, read through the backend and the link's driver-style
// clipping, and the natural order of tty names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FakeSysfs.h"
#include "FuzzInput.h"
#include "TtyBackend.h"
#include "UsbLink.h"

namespace {

using namespace quentaris;
using fuzz::Expect;
namespace fs = std::filesystem;

void WriteAttr(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Expect(static_cast<bool>(out), "the attribute file can be written");
}

// Two FTDI ports, one reached through a class symlink and one through a class folder, made once per process
// under the temporary folder and removed at exit. Mainboard ports and virtual consoles are the link tests'
// business; leaving them out keeps each run to the files the input fills.
struct Tree {
  Tree() {
    Sysfs.AddUsbTty("ttyUSB0", "usb1/1-1", "QUENTARIS TQ", "A0000001", true);
    Sysfs.AddUsbTty("ttyUSB1", "usb1/1-2", "QUENTARIS TQ", "A0000002", false);
    const fs::path usb = fs::path(Sysfs.SysRoot()) / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
    Devices[0] = usb / "1-1";
    Devices[1] = usb / "1-2";
    for (const fs::path& dir : Devices) {
      for (const char* name : AttrNames) WriteAttr(dir / name, {});
    }
    Link.ReportSwitch = false;
  }
  static constexpr const char* AttrNames[3] = {"product", "serial", "idVendor"};
  test::FakeSysfs Sysfs;
  fs::path Devices[2];
  // What each attribute file holds now: a file is rewritten only when its contents change.
  std::string Written[2][3];
  bool HasVendor[2] = {true, true};
  UsbLink Link;
};

// Hands the listed entries to a link as a backend would, so the driver-style clipping sees them.
class ListBackend : public ILinkBackend {
 public:
  explicit ListBackend(const std::vector<TtyEntry>& entries) : m_Entries(entries) {}
  FtStatus DeviceCount(uint32_t& count) override {
    count = static_cast<uint32_t>(m_Entries.size());
    return FT_OK;
  }
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override {
    if (index >= m_Entries.size()) return FT_DEVICE_NOT_FOUND;
    serial = m_Entries[index].Serial;
    return FT_OK;
  }
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override {
    if (index >= m_Entries.size()) return FT_DEVICE_NOT_FOUND;
    description = m_Entries[index].Description;
    return FT_OK;
  }
  FtStatus Open(uint32_t, std::unique_ptr<ILinkPort>&) override { return FT_DEVICE_NOT_OPENED; }

 private:
  const std::vector<TtyEntry>& m_Entries;
};

// What the kernel's attribute reading should give: the contents without the line ends at the back.
std::string WithoutLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// What the vendor driver's fixed buffers let through: up to the first NUL, at most max characters.
std::string DriverClip(const std::string& text, std::size_t max) {
  return text.substr(0, std::min(text.find('\0'), max));
}

void CheckNaturalOrder(const std::string& x, const std::string& y, const std::string& z) {
  Expect(!NaturalLess(x, x), "a name is not before itself");
  const bool xy = NaturalLess(x, y);
  const bool yx = NaturalLess(y, x);
  Expect(!(xy && yx), "two names are not each before the other");
  Expect(xy || yx || x == y, "different names are ordered");
  if (xy && NaturalLess(y, z)) Expect(NaturalLess(x, z), "the order is transitive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Tree tree;
  fuzz::FuzzInput in(data, size);
  const uint8_t cfg = in.Byte();

  std::vector<TtyEntry> expected;
  for (int d = 0; d < 2; ++d) {
    const fs::path& dir = tree.Devices[d];
    const std::string_view texts[3] = {in.Field(), in.Field(), in.Field()};
    // Without idVendor the folder is no USB device and the port is not listed.
    const bool isUsb = (cfg >> d & 0x01) != 0;
    for (int k = 0; k < 3; ++k) {
      if (k == 2 && !isUsb) continue;
      if (texts[k] == tree.Written[d][k] && (k != 2 || tree.HasVendor[d])) continue;
      WriteAttr(dir / Tree::AttrNames[k], texts[k]);
      tree.Written[d][k] = std::string(texts[k]);
    }
    if (!isUsb && tree.HasVendor[d]) {
      std::error_code ec;
      fs::remove(dir / "idVendor", ec);
    }
    tree.HasVendor[d] = isUsb;
    if (isUsb) {
      expected.push_back(
          {"ttyUSB" + std::to_string(d), WithoutLineEnds(texts[0]), WithoutLineEnds(texts[1])});
    }
  }

  TtyBackend backend(tree.Sysfs.SysRoot(), tree.Sysfs.DevRoot());
  const std::vector<TtyEntry> found = backend.Scan();
  Expect(found.size() == expected.size(), "exactly the USB ports are listed");
  for (std::size_t i = 0; i < found.size() && i < expected.size(); ++i) {
    Expect(found[i].Name == expected[i].Name, "ports in name order");
    Expect(found[i].Description == expected[i].Description, "product text as the file holds it");
    Expect(found[i].Serial == expected[i].Serial, "serial text as the file holds it");
  }

  UsbLink& link = tree.Link;
  link.SetBackend(std::make_shared<ListBackend>(found));
  for (uint32_t i = 0; i < found.size(); ++i) {
    std::string description;
    std::string serial;
    Expect(link.UsbDescriptionByIndex(i, description) == FT_OK, "description by index");
    Expect(description == DriverClip(found[i].Description, 64), "description clipped like the driver's");
    Expect(link.UsbSerialByIndex(i, serial) == FT_OK, "serial by index");
    Expect(serial == DriverClip(found[i].Serial, 16), "serial clipped like the driver's");
  }
  link.SetBackend(nullptr);

  const std::string x(in.Field());
  const std::string y(in.Field());
  const std::string z(in.Field());
  CheckNaturalOrder(x, y, z);
  return 0;
}
