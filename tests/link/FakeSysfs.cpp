// Builds the fake sysfs and /dev tree used by the tty backend tests.
#include "FakeSysfs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quentaris::test {

namespace fs = std::filesystem;

namespace {

// The stream keeps its error state, so the one check after writing also catches a failed open. The
// directory must exist already, as ofstream does not create it.
void WriteAttr(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << '\n';
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

}  // namespace

// mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of the
// pattern. The base directories are made here because the Add methods place links in them, and
// creating a link does not create its parent.
FakeSysfs::FakeSysfs() {
  std::string pattern = (fs::temp_directory_path() / "qlink-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_Root = buf.data();
  fs::create_directories(m_Root / "sys" / "class" / "tty");
  fs::create_directories(m_Root / "sys" / "devices" / "virtual" / "tty");
  fs::create_directories(m_Root / "dev");
}

// The error_code overload keeps the destructor from throwing. remove_all deletes links themselves
// and does not follow them.
FakeSysfs::~FakeSysfs() {
  std::error_code ec;
  fs::remove_all(m_Root, ec);
}

// usbPath may be nested: for "1-2/1-2.3" the last part gives the port, so the interface directory
// is "1-2.3:1.0". Directories come first, since the attributes are written into them.
void FakeSysfs::AddUsbTty(const std::string& name, const std::string& usbPath, const std::string& product,
                          const std::string& serial, bool classIsLink) {
  const fs::path usbDev = m_Root / "sys" / "devices" / "pci0000:00" / "0000:00:14.0" / usbPath;
  const std::string port = fs::path(usbPath).filename().string();
  const fs::path ttyDev = usbDev / (port + ":1.0") / name;
  fs::create_directories(ttyDev / "tty" / name);
  WriteAttr(usbDev / "idVendor", "0403");
  WriteAttr(usbDev / "idProduct", "6001");
  WriteAttr(usbDev / "product", product);
  WriteAttr(usbDev / "serial", serial);
  WriteAttr(usbDev / (port + ":1.0") / "bInterfaceClass", "ff");
  WriteAttr(ttyDev / "latency_timer", "16");

  const fs::path classEntry = m_Root / "sys" / "class" / "tty" / name;
  // Link targets are relative to the directory that holds the link, hence the parent of classEntry
  // here and classEntry itself in the other branch.
  if (classIsLink) {
    // class/tty/NAME -> devices/.../NAME/tty/NAME, and there device -> ../../../NAME
    fs::create_directory_symlink(fs::relative(ttyDev / "tty" / name, classEntry.parent_path()), classEntry);
    fs::create_directory_symlink(fs::path("../../../") / name, ttyDev / "tty" / name / "device");
  } else {
    fs::create_directories(classEntry);
    fs::create_directory_symlink(fs::relative(ttyDev, classEntry), classEntry / "device");
  }
}

// The device link leads to a directory without USB attributes.
void FakeSysfs::AddPlatformTty(const std::string& name) {
  const fs::path platform = m_Root / "sys" / "devices" / "platform" / "serial8250";
  fs::create_directories(platform / "tty" / name);
  const fs::path classEntry = m_Root / "sys" / "class" / "tty" / name;
  fs::create_directory_symlink(fs::relative(platform / "tty" / name, classEntry.parent_path()), classEntry);
  fs::create_directory_symlink("../../../serial8250", platform / "tty" / name / "device");
}

// A virtual tty gets no device link at all.
void FakeSysfs::AddVirtualTty(const std::string& name) {
  const fs::path dir = m_Root / "sys" / "devices" / "virtual" / "tty" / name;
  fs::create_directories(dir);
  const fs::path classEntry = m_Root / "sys" / "class" / "tty" / name;
  fs::create_directory_symlink(fs::relative(dir, classEntry.parent_path()), classEntry);
}

// Removes the class entry only; the tree below devices stays.
void FakeSysfs::RemoveTty(const std::string& name) {
  std::error_code ec;
  fs::remove(m_Root / "sys" / "class" / "tty" / name, ec);
}

// Replaces an existing node. An empty target just removes it, and the target need not exist.
void FakeSysfs::LinkNode(const std::string& name, const std::string& target) {
  const fs::path node = m_Root / "dev" / name;
  std::error_code ec;
  fs::remove(node, ec);
  if (!target.empty()) {
    fs::create_symlink(target, node);
  }
}

}  // namespace quentaris::test
