// The Linux tty link backend: sysfs enumeration, exclusive raw-mode opening and deadline-bound I/O.
#include "TtyBackend.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "RealBackends.h"

namespace quentaris {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Until the caller sets its own, reads and writes end after the time-out the protocol uses, so that a
// port opened without configuration never blocks for good.
constexpr uint32_t kDefaultTimeoutMs = 1200;

// The vendor driver's flow-control modes and parities.
constexpr uint16_t kFlowNone = 0x0000;
constexpr uint16_t kFlowRtsCts = 0x0100;
constexpr uint16_t kFlowXonXoff = 0x0400;
constexpr uint8_t kParityNone = 0;
constexpr uint8_t kParityOdd = 1;
constexpr uint8_t kParityEven = 2;
constexpr uint8_t kParityMark = 3;
constexpr uint8_t kParitySpace = 4;
constexpr uint8_t kStopBits1 = 0;
constexpr uint8_t kStopBits2 = 2;

// A port that lacks a feature (a pseudo-terminal has no modem lines and no serial settings) says so with
// one of these; the vendor driver would simply have done it, so it is not an error here.
bool IsUnsupported(int err) { return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP || err == EPERM; }

// Errors after which the port is gone for good (unplugged, hung up).
FtStatus StatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return FT_DEVICE_NOT_FOUND;
    case EBADF:
      return FT_INVALID_HANDLE;
    default:
      return FT_IO_ERROR;
  }
}

bool BaudToSpeed(uint32_t baud, speed_t& speed) {
  struct Rate {
    uint32_t Baud;
    speed_t Speed;
  };
  static constexpr Rate kRates[] = {
      {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
      {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
  };
  for (const Rate& r : kRates) {
    if (r.Baud == baud) {
      speed = r.Speed;
      return true;
    }
  }
  return false;
}

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // Round a part of a millisecond up so that the last poll does not end early and spin.
  if (left.count() <= 0) {
    return deadline > SteadyClock::now() ? 1 : 0;
  }
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
}

class TtyPort : public ILinkPort {
 public:
  TtyPort(int fd, std::string latencyPath) : m_Fd(fd), m_LatencyPath(std::move(latencyPath)) {}
  ~TtyPort() override { Close(); }
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  FtStatus Close() override {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    // The exclusive flag lives on the tty, not on the descriptor: it would outlast us while anyone else
    // keeps the tty open. On a vanished device both calls may fail; the descriptor is released all the same.
    ::ioctl(m_Fd, TIOCNXCL);
    ::close(m_Fd);
    m_Fd = -1;
    return FT_OK;
  }

  FtStatus PurgeRx() override {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    return ::tcflush(m_Fd, TCIFLUSH) == 0 ? FT_OK : StatusFromErrno(errno);
  }

  FtStatus SetBaudRate(uint32_t baud) override {
    speed_t speed{};
    if (!BaudToSpeed(baud, speed)) {
      return FT_INVALID_PARAMETER;
    }
    return Modify([speed](termios& t) {
      ::cfsetispeed(&t, speed);
      ::cfsetospeed(&t, speed);
      return true;
    });
  }

  FtStatus SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override {
    return Modify([=](termios& t) {
      tcflag_t size = 0;
      switch (wordLength) {
        case 5:
          size = CS5;
          break;
        case 6:
          size = CS6;
          break;
        case 7:
          size = CS7;
          break;
        case 8:
          size = CS8;
          break;
        default:
          return false;
      }
      if (stopBits != kStopBits1 && stopBits != kStopBits2) {
        return false;
      }
      t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
      t.c_cflag |= size;
      if (stopBits == kStopBits2) {
        t.c_cflag |= CSTOPB;
      }
      switch (parity) {
        case kParityNone:
          break;
        case kParityOdd:
          t.c_cflag |= PARENB | PARODD;
          break;
        case kParityEven:
          t.c_cflag |= PARENB;
          break;
        case kParityMark:
          t.c_cflag |= PARENB | CMSPAR | PARODD;
          break;
        case kParitySpace:
          t.c_cflag |= PARENB | CMSPAR;
          break;
        default:
          return false;
      }
      return true;
    });
  }

  FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    return Modify([=](termios& t) {
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      switch (mode) {
        case kFlowNone:
          break;
        case kFlowRtsCts:
          t.c_cflag |= CRTSCTS;
          break;
        case kFlowXonXoff:
          t.c_iflag |= IXON | IXOFF;
          t.c_cc[VSTART] = static_cast<cc_t>(xon);
          t.c_cc[VSTOP] = static_cast<cc_t>(xoff);
          break;
        default:
          return false;  // DTR/DSR handshake has no termios form
      }
      return true;
    });
  }

  FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    m_ReadMs = readMs;
    m_WriteMs = writeMs;
    return FT_OK;
  }

  FtStatus ClrDtr() override { return ClearModemLine(TIOCM_DTR); }
  FtStatus ClrRts() override { return ClearModemLine(TIOCM_RTS); }

  FtStatus SetLatencyTimer(uint8_t ms) override {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    // ftdi_sio offers its latency timer as a sysfs attribute; a port without one, or one the user may not
    // write (the udev rule sets it to 1 anyway), keeps its setting.
    if (!m_LatencyPath.empty()) {
      std::ofstream out(m_LatencyPath);
      if (out) {
        out << static_cast<unsigned>(ms) << '\n';
      }
    }
    return FT_OK;
  }

  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    written = 0;
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(m_WriteMs);
    while (written < n) {
      const ssize_t r = ::write(m_Fd, data + written, n - written);
      if (r > 0) {
        written += static_cast<uint32_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0 && errno != EAGAIN) {
        return StatusFromErrno(errno);
      }
      // The output queue is full: wait for room until the write time-out, which ends the write short.
      const FtStatus st = WaitFor(POLLOUT, deadline, m_WriteMs == 0);
      if (st != FT_OK) {
        return st;
      }
      if (m_WriteMs != 0 && SteadyClock::now() >= deadline && !Ready(POLLOUT)) {
        return FT_OK;
      }
    }
    return FT_OK;
  }

  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    got = 0;
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    // One deadline for the whole read, on the monotonic clock, however the bytes trickle in.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(m_ReadMs);
    while (got < n) {
      const ssize_t r = ::read(m_Fd, data + got, n - got);
      if (r > 0) {
        got += static_cast<uint32_t>(r);
        continue;
      }
      if (r == 0) {
        // With VMIN 1 a read only returns nothing at end of file: the tty was hung up.
        return FT_IO_ERROR;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        return StatusFromErrno(errno);
      }
      if (m_ReadMs != 0 && SteadyClock::now() >= deadline) {
        return FT_OK;
      }
      const FtStatus st = WaitFor(POLLIN, deadline, m_ReadMs == 0);
      if (st != FT_OK) {
        return st;
      }
    }
    return FT_OK;
  }

 private:
  template <typename Change>
  FtStatus Modify(Change change) {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    termios t{};
    if (::tcgetattr(m_Fd, &t) != 0) {
      return StatusFromErrno(errno);
    }
    if (!change(t)) {
      return FT_INVALID_PARAMETER;
    }
    return ::tcsetattr(m_Fd, TCSANOW, &t) == 0 ? FT_OK : StatusFromErrno(errno);
  }

  FtStatus ClearModemLine(int line) {
    if (m_Fd < 0) {
      return FT_INVALID_HANDLE;
    }
    if (::ioctl(m_Fd, TIOCMBIC, &line) == 0 || IsUnsupported(errno)) {
      return FT_OK;
    }
    return StatusFromErrno(errno);
  }

  // Waits until the port is ready for `events` or the deadline passed (FT_OK either way); a hang-up or an
  // error condition on the port is FT_IO_ERROR.
  FtStatus WaitFor(short events, SteadyClock::time_point deadline, bool unlimited) const {
    for (;;) {
      pollfd p{m_Fd, events, 0};
      const int timeout = unlimited ? -1 : RemainingMs(deadline);
      const int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        return StatusFromErrno(errno);
      }
      if (r == 0) {
        return FT_OK;
      }
      if ((p.revents & events) != 0) {
        return FT_OK;  // bytes still buffered on a hung-up port are read before the error shows
      }
      if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return FT_IO_ERROR;
      }
    }
  }

  [[nodiscard]] bool Ready(short events) const {
    pollfd p{m_Fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & events) != 0;
  }

  int m_Fd;
  std::string m_LatencyPath;
  uint32_t m_ReadMs = kDefaultTimeoutMs;
  uint32_t m_WriteMs = kDefaultTimeoutMs;
};

// The first directory at or above `start` that holds idVendor: the USB device the tty belongs to.
std::optional<fs::path> UsbDeviceDir(const fs::path& start) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "idVendor", ec)) {
      return dir;
    }
    if (dir == dir.root_path()) {
      break;
    }
  }
  return std::nullopt;
}

// idVendor and idProduct hold four hex digits.
uint16_t HexId(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  return end != text.c_str() && v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
}

// Whether this user may open the node for reading and writing, asked without opening it: opening a tty
// raises DTR and RTS. Judged with the effective ids, as the open would be; a missing node is no answer.
bool NodeRefusesUser(const std::string& node) {
  return ::faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      // Compare the digit runs by value without converting them: leading zeros off, then length, then text.
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      const std::string_view da(a.data() + is, ie - is);
      const std::string_view db(b.data() + js, je - js);
      if (da.size() != db.size()) {
        return da.size() < db.size();
      }
      if (da != db) {
        return da < db;
      }
      // Equal values: the shorter spelling ("2" before "02") keeps the order total.
      if (ie - i != je - j) {
        return ie - i < je - j;
      }
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

std::string ReadSysfsText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

TtyBackend::TtyBackend(std::string sysfsRoot, std::string devRoot)
    : m_SysfsRoot(std::move(sysfsRoot)), m_DevRoot(std::move(devRoot)) {}

std::vector<TtyEntry> TtyBackend::Scan() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(m_SysfsRoot) / "class" / "tty", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), NaturalLess);

  std::vector<TtyEntry> entries;
  for (const std::string& name : names) {
    std::error_code rec;
    const fs::path resolved = fs::canonical(fs::path(m_SysfsRoot) / "class" / "tty" / name / "device", rec);
    if (rec) {
      continue;  // virtual consoles and ptys have no device link
    }
    const auto usb = UsbDeviceDir(resolved);
    if (!usb) {
      continue;  // a serial port on the mainboard, not a USB device
    }
    TtyEntry entry;
    entry.Name = name;
    entry.Description = ReadSysfsText((*usb / "product").string());
    entry.Serial = ReadSysfsText((*usb / "serial").string());
    entry.UsbPath = usb->filename().string();
    entry.VendorId = HexId(ReadSysfsText((*usb / "idVendor").string()));
    entry.ProductId = HexId(ReadSysfsText((*usb / "idProduct").string()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

FtStatus TtyBackend::DeviceCount(uint32_t& count) {
  count = static_cast<uint32_t>(Scan().size());
  return FT_OK;
}

FtStatus TtyBackend::SerialByIndex(uint32_t index, std::string& serial) {
  const auto entries = Scan();
  if (index >= entries.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  serial = entries[index].Serial;
  return FT_OK;
}

FtStatus TtyBackend::DescriptionByIndex(uint32_t index, std::string& description) {
  const auto entries = Scan();
  if (index >= entries.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  description = entries[index].Description;
  return FT_OK;
}

FtStatus TtyBackend::Open(uint32_t index, std::unique_ptr<ILinkPort>& port) {
  const auto entries = Scan();
  if (index >= entries.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  return OpenByName(entries[index].Name, port);
}

FtStatus TtyBackend::Snapshot(std::vector<TLinkEntry>& entries) {
  entries.clear();
  for (TtyEntry& t : Scan()) {
    TLinkEntry e;
    e.Description = std::move(t.Description);
    e.Serial = std::move(t.Serial);
    e.VendorId = t.VendorId;
    e.ProductId = t.ProductId;
    e.PortPath = std::move(t.UsbPath);
    e.Node = (fs::path(m_DevRoot) / t.Name).string();
    e.NoAccess = NodeRefusesUser(e.Node);
    entries.push_back(std::move(e));
  }
  return FT_OK;
}

FtStatus TtyBackend::OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) {
  port.reset();
  info = {};
  const auto ttys = Scan();
  std::vector<TLinkEntry> entries;
  entries.reserve(ttys.size());
  for (const TtyEntry& t : ttys) {
    TLinkEntry e;
    e.Description = t.Description;
    e.Serial = t.Serial;
    entries.push_back(std::move(e));
  }
  uint32_t index = 0;
  FtStatus st = PickMatch(entries, match, index, info.NoAccess);
  if (st != FT_OK) return st;
  const std::string& name = ttys[index].Name;
  st = OpenByName(name, port, &info.NoAccess);
  if (st != FT_OK) return st;
  // The tty names a device only while it is plugged: between the reading above and the open, the device
  // may have left and another one may have got its name. The strings are read again through the name.
  const auto now = Scan();
  const auto same = std::find_if(now.begin(), now.end(), [&](const TtyEntry& t) { return t.Name == name; });
  if (same == now.end() || same->Description != ttys[index].Description || same->Serial != ttys[index].Serial) {
    port->Close();
    port.reset();
    return FT_DEVICE_NOT_FOUND;
  }
  info.Index = index;
  return FT_OK;
}

FtStatus TtyBackend::OpenByName(const std::string& name, std::unique_ptr<ILinkPort>& port, bool* noAccess) {
  port.reset();
  const std::string node = (fs::path(m_DevRoot) / name).string();
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (noAccess != nullptr) *noAccess = errno == EACCES || errno == EPERM;
    return errno == ENOENT || errno == ENODEV || errno == ENXIO ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
  }
  const auto fail = [fd](FtStatus st) {
    ::close(fd);
    return st;
  };
  if (!::isatty(fd)) {
    return fail(FT_DEVICE_NOT_OPENED);
  }
  // Exclusive in both senses: no later open of the node (TIOCEXCL), and no other program that locks
  // its port the usual way (flock) is using it now.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(FT_DEVICE_NOT_OPENED);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return fail(FT_DEVICE_NOT_OPENED);
  }

  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    return fail(StatusFromErrno(errno));
  }
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1 makes an empty read on the non-blocking descriptor EAGAIN, so a read of 0 bytes means hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    return fail(StatusFromErrno(errno));
  }

  // Low latency where the driver and the user's rights allow it; other ports keep their setting.
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &ss);
  }

  std::string latencyPath =
      (fs::path(m_SysfsRoot) / "class" / "tty" / name / "device" / "latency_timer").string();
  std::error_code ec;
  if (!fs::exists(latencyPath, ec)) {
    latencyPath.clear();
  }
  port = std::make_unique<TtyPort>(fd, std::move(latencyPath));
  return FT_OK;
}

std::shared_ptr<ILinkBackend> MakeTtyBackend(std::string& error) {
  error.clear();
  const std::string sysfsRoot = EnvOr("QUENTARIS_SYSFS_ROOT", "/sys");
  const std::string devRoot = EnvOr("QUENTARIS_DEV_ROOT", "/dev");
  std::error_code ec;
  if (!fs::is_directory(sysfsRoot, ec)) {
    error = "The sysfs folder " + sysfsRoot + " does not exist (QUENTARIS_SYSFS_ROOT).";
    return nullptr;
  }
  if (!fs::is_directory(devRoot, ec)) {
    error = "The device folder " + devRoot + " does not exist (QUENTARIS_DEV_ROOT).";
    return nullptr;
  }
  return std::make_shared<TtyBackend>(sysfsRoot, devRoot);
}

}  // namespace quentaris
