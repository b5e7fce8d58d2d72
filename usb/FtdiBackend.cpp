// The libftdi1 link backend: enumeration by vendor id, ports over libftdi, kernel-driver hand-back.
#include "FtdiBackend.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "RealBackends.h"
#include "TtyBackend.h"

namespace quentaris {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t kFtdiVendor = 0x0403;
constexpr uint32_t kDefaultTimeoutMs = 1200;
// String descriptors are read into buffers of this size; the link clips them as the vendor driver does.
constexpr int kStringBuf = 256;

// Where a port is plugged, without the address: it survives the device enumerating again.
using Socket = std::pair<uint8_t, std::vector<uint8_t>>;

Socket SocketOf(const UsbLocation& loc) { return {loc.Bus, loc.Ports}; }

UsbLocation LocationOf(libusb_device* dev) {
  UsbLocation loc;
  loc.Bus = libusb_get_bus_number(dev);
  loc.Address = libusb_get_device_address(dev);
  uint8_t ports[8] = {};
  const int n = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
  if (n > 0) {
    loc.Ports.assign(ports, ports + n);
  }
  return loc;
}

// A libftdi context owned by one open (and then by its port). Declared before any DeviceList taken in its
// libusb context, so that it ends after it: a list freed after its context touches freed memory inside
// libusb whenever one of its devices left the bus meanwhile.
struct FtdiFree {
  void operator()(ftdi_context* ctx) const { ftdi_free(ctx); }
};
using FtdiHandle = std::unique_ptr<ftdi_context, FtdiFree>;

// "1-3.2": bus, then the port numbers from the root hub down, as sysfs names the device.
std::string PortPathOf(const UsbLocation& loc) {
  std::string path = std::to_string(loc.Bus);
  for (std::size_t i = 0; i < loc.Ports.size(); ++i) {
    path += (i == 0 ? "-" : ".") + std::to_string(loc.Ports[i]);
  }
  return loc.Ports.empty() ? std::string() : path;
}

// A device list of one libusb context, released with the references it holds. It must end before the
// context does (see FtdiHandle).
class DeviceList {
 public:
  explicit DeviceList(libusb_context* ctx) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
      m_Failed = true;
      return;
    }
    m_List = list;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == kFtdiVendor) {
        m_Ftdi.push_back({LocationOf(list[i]), list[i]});
      }
    }
    std::sort(m_Ftdi.begin(), m_Ftdi.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  ~DeviceList() {
    if (m_List != nullptr) {
      libusb_free_device_list(m_List, 1);
    }
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  [[nodiscard]] bool Failed() const { return m_Failed; }
  [[nodiscard]] const std::vector<std::pair<UsbLocation, libusb_device*>>& Ftdi() const { return m_Ftdi; }
  [[nodiscard]] libusb_device* Find(const UsbLocation& loc) const {
    for (const auto& [l, dev] : m_Ftdi) {
      if (l == loc) return dev;
    }
    return nullptr;
  }

 private:
  libusb_device** m_List = nullptr;
  bool m_Failed = false;
  std::vector<std::pair<UsbLocation, libusb_device*>> m_Ftdi;
};

// The chip keeps its line settings from one opening to the next, and callers rely on that (programming
// opens the device again without configuring it). libftdi's open resets the chip to 9600 baud, so the
// settings last made on a socket are made again after every open.
struct LineState {
  std::optional<int> Baud;
  std::optional<std::array<int, 3>> Line;  // bits, stop bits, parity
  std::optional<std::array<int, 3>> Flow;  // mode, xon, xoff
  std::optional<unsigned char> Latency;
};

}  // namespace

struct FtdiBackend::Shared {
  ~Shared() {
    Reattach();
    if (Enum != nullptr) {
      ftdi_free(Enum);
    }
  }

  void Reattach() {
    std::lock_guard lock(Mutex);
    if (Taken.empty() || Enum == nullptr) {
      return;
    }
    DeviceList list(Enum->usb_ctx);
    for (const auto& [loc, dev] : list.Ftdi()) {
      if (Taken.count(SocketOf(loc)) == 0) continue;
      libusb_device_handle* h = nullptr;
      if (libusb_open(dev, &h) == 0) {
        // Fails harmlessly when a driver is bound already or the interface is still claimed.
        libusb_attach_kernel_driver(h, 0);
        libusb_close(h);
      }
    }
    Taken.clear();
  }

  mutable std::mutex Mutex;
  ftdi_context* Enum = nullptr;  // listing and strings only; it never opens a port for I/O
  std::set<Socket> Taken;        // sockets whose device this program detached from ftdi_sio
  std::map<Socket, LineState> Lines;
};

namespace {

class FtdiPort : public ILinkPort {
 public:
  FtdiPort(std::shared_ptr<FtdiBackend::Shared> shared, ftdi_context* ctx, Socket socket)
      : m_Shared(std::move(shared)), m_Ctx(ctx), m_Socket(std::move(socket)) {}
  ~FtdiPort() override { Close(); }
  FtdiPort(const FtdiPort&) = delete;
  FtdiPort& operator=(const FtdiPort&) = delete;

  FtStatus Close() override {
    if (m_Ctx == nullptr) {
      return FT_INVALID_HANDLE;
    }
    // Releases the interface without giving the device back to ftdi_sio (that happens at the end).
    ftdi_usb_close(m_Ctx);
    ftdi_free(m_Ctx);
    m_Ctx = nullptr;
    return FT_OK;
  }

  FtStatus PurgeRx() override {
    // ftdi_tciflush empties the chip's receive buffer and libftdi's own read buffer.
    return Status(m_Ctx != nullptr ? ftdi_tciflush(m_Ctx) : 0);
  }

  FtStatus SetBaudRate(uint32_t baud) override {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    if (baud == 0 || baud > 12'000'000) return FT_INVALID_PARAMETER;
    const FtStatus st = Status(ftdi_set_baudrate(m_Ctx, static_cast<int>(baud)));
    if (st == FT_OK) Remember([&](LineState& s) { s.Baud = static_cast<int>(baud); });
    return st;
  }

  FtStatus SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    // The vendor driver's codes and libftdi's enumerations share their numbers.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4) {
      return FT_INVALID_PARAMETER;
    }
    const FtStatus st = ApplyLine({wordLength, stopBits, parity});
    if (st == FT_OK) Remember([&](LineState& s) { s.Line = {{wordLength, stopBits, parity}}; });
    return st;
  }

  FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    if (mode != SIO_DISABLE_FLOW_CTRL && mode != SIO_RTS_CTS_HS && mode != SIO_DTR_DSR_HS &&
        mode != SIO_XON_XOFF_HS) {
      return FT_INVALID_PARAMETER;
    }
    const FtStatus st = ApplyFlow({mode, xon, xoff});
    if (st == FT_OK) Remember([&](LineState& s) { s.Flow = {{mode, xon, xoff}}; });
    return st;
  }

  FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    m_ReadMs = readMs;
    m_WriteMs = writeMs;
    return FT_OK;
  }

  FtStatus ClrDtr() override { return Status(m_Ctx != nullptr ? ftdi_setdtr(m_Ctx, 0) : 0); }
  FtStatus ClrRts() override { return Status(m_Ctx != nullptr ? ftdi_setrts(m_Ctx, 0) : 0); }

  FtStatus SetLatencyTimer(uint8_t ms) override {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    if (ms == 0) return FT_INVALID_PARAMETER;
    const FtStatus st = Status(ftdi_set_latency_timer(m_Ctx, ms));
    if (st == FT_OK) Remember([&](LineState& s) { s.Latency = ms; });
    return st;
  }

  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    written = 0;
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    if (n == 0) return FT_OK;
    m_Ctx->usb_write_timeout = static_cast<int>(std::min<uint32_t>(m_WriteMs, 600'000));
    const int r = ftdi_write_data(m_Ctx, data, static_cast<int>(n));
    if (r < 0) {
      return FT_IO_ERROR;
    }
    written = static_cast<uint32_t>(r);
    return FT_OK;
  }

  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    got = 0;
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    // One deadline for the whole read on the monotonic clock; each libftdi read returns what one USB
    // transfer brought, often nothing but the chip's status bytes.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(m_ReadMs);
    while (got < n) {
      int slice = 5000;
      if (m_ReadMs != 0) {
        const auto now = SteadyClock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        slice = static_cast<int>(std::clamp<int64_t>(left, 1, 5000));
      }
      m_Ctx->usb_read_timeout = slice;
      const int r = ftdi_read_data(m_Ctx, data + got, static_cast<int>(n - got));
      if (r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_INTERRUPTED) {
        continue;  // nothing came within the slice; the deadline decides
      }
      if (r < 0) {
        return FT_IO_ERROR;  // device gone (LIBUSB_ERROR_NO_DEVICE, -666) or a broken transfer
      }
      got += static_cast<uint32_t>(r);
    }
    return FT_OK;
  }

  // Puts back what the last opening of this socket had set, in the order ConfigurePort sets it.
  void RestoreLine() {
    LineState s;
    {
      std::lock_guard lock(m_Shared->Mutex);
      const auto it = m_Shared->Lines.find(m_Socket);
      if (it == m_Shared->Lines.end()) return;
      s = it->second;
    }
    if (s.Baud) ftdi_set_baudrate(m_Ctx, *s.Baud);
    if (s.Line) ApplyLine(*s.Line);
    if (s.Flow) ApplyFlow(*s.Flow);
    if (s.Latency) ftdi_set_latency_timer(m_Ctx, *s.Latency);
  }

 private:
  FtStatus Status(int r) const {
    if (m_Ctx == nullptr) return FT_INVALID_HANDLE;
    return r < 0 ? FT_IO_ERROR : FT_OK;
  }

  FtStatus ApplyLine(const std::array<int, 3>& line) {
    return Status(ftdi_set_line_property(m_Ctx, static_cast<ftdi_bits_type>(line[0]),
                                         static_cast<ftdi_stopbits_type>(line[1]),
                                         static_cast<ftdi_parity_type>(line[2])));
  }

  FtStatus ApplyFlow(const std::array<int, 3>& flow) {
    if (flow[0] == SIO_XON_XOFF_HS) {
      return Status(ftdi_setflowctrl_xonxoff(m_Ctx, static_cast<unsigned char>(flow[1]),
                                             static_cast<unsigned char>(flow[2])));
    }
    return Status(ftdi_setflowctrl(m_Ctx, flow[0]));
  }

  template <typename F>
  void Remember(F change) {
    std::lock_guard lock(m_Shared->Mutex);
    change(m_Shared->Lines[m_Socket]);
  }

  std::shared_ptr<FtdiBackend::Shared> m_Shared;
  ftdi_context* m_Ctx;
  Socket m_Socket;
  uint32_t m_ReadMs = kDefaultTimeoutMs;
  uint32_t m_WriteMs = kDefaultTimeoutMs;
};

}  // namespace

std::shared_ptr<FtdiBackend> FtdiBackend::Create(std::string& error) {
  error.clear();
  auto shared = std::make_shared<Shared>();
  shared->Enum = ftdi_new();
  if (shared->Enum == nullptr || shared->Enum->usb_ctx == nullptr) {
    error = "libusb could not be started, so no USB device can be reached.";
    return nullptr;
  }
  return std::shared_ptr<FtdiBackend>(new FtdiBackend(std::move(shared)));
}

FtdiBackend::FtdiBackend(std::shared_ptr<Shared> shared) : m_Shared(std::move(shared)) {}

FtdiBackend::~FtdiBackend() = default;

std::vector<UsbLocation> FtdiBackend::Devices() {
  std::lock_guard lock(m_Shared->Mutex);
  DeviceList list(m_Shared->Enum->usb_ctx);
  std::vector<UsbLocation> out;
  for (const auto& entry : list.Ftdi()) out.push_back(entry.first);
  return out;
}

FtStatus FtdiBackend::DeviceCount(uint32_t& count) {
  count = 0;
  std::lock_guard lock(m_Shared->Mutex);
  DeviceList list(m_Shared->Enum->usb_ctx);
  if (list.Failed()) return FT_IO_ERROR;
  count = static_cast<uint32_t>(list.Ftdi().size());
  return FT_OK;
}

namespace {

// Reads one string descriptor of the device at index without claiming it; the serial port is untouched.
FtStatus StringByIndex(ftdi_context* enumCtx, uint32_t index, bool serial, std::string& text) {
  DeviceList list(enumCtx->usb_ctx);
  if (list.Failed()) return FT_IO_ERROR;
  if (index >= list.Ftdi().size()) return FT_DEVICE_NOT_FOUND;
  char buf[kStringBuf] = {};
  const int r = serial ? ftdi_usb_get_strings2(enumCtx, list.Ftdi()[index].second, nullptr, 0, nullptr, 0,
                                               buf, kStringBuf)
                       : ftdi_usb_get_strings2(enumCtx, list.Ftdi()[index].second, nullptr, 0, buf,
                                               kStringBuf, nullptr, 0);
  if (r < 0) {
    // -4: the device could not be opened (no access rights); -7/-8: it has no such string.
    return r == -4 ? FT_DEVICE_NOT_OPENED : FT_IO_ERROR;
  }
  text.assign(buf);
  return FT_OK;
}

}  // namespace

FtStatus FtdiBackend::SerialByIndex(uint32_t index, std::string& serial) {
  std::lock_guard lock(m_Shared->Mutex);
  return StringByIndex(m_Shared->Enum, index, true, serial);
}

FtStatus FtdiBackend::DescriptionByIndex(uint32_t index, std::string& description) {
  std::lock_guard lock(m_Shared->Mutex);
  return StringByIndex(m_Shared->Enum, index, false, description);
}

namespace {

// What a device of a list is, as far as this user may know: its strings need the device opened, and a
// device this user may not open gets them from sysfs, where the kernel shows them to everybody.
TLinkEntry Describe(libusb_device* dev, const UsbLocation& loc) {
  TLinkEntry e;
  libusb_device_descriptor desc{};
  libusb_get_device_descriptor(dev, &desc);
  e.VendorId = desc.idVendor;
  e.ProductId = desc.idProduct;
  e.PortPath = PortPathOf(loc);
  libusb_device_handle* h = nullptr;
  const int r = libusb_open(dev, &h);
  if (r != 0) {
    e.Status = r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    e.NoAccess = r == LIBUSB_ERROR_ACCESS;
    if (e.NoAccess && !e.PortPath.empty()) {
      const std::string dir = "/sys/bus/usb/devices/" + e.PortPath + "/";
      e.Description = ReadSysfsText(dir + "product");
      e.Serial = ReadSysfsText(dir + "serial");
      e.Status = e.Description.empty() ? FT_DEVICE_NOT_OPENED : FT_OK;
    }
    return e;
  }
  // The same reads as libftdi's, so that these strings equal what the index calls report.
  unsigned char buf[kStringBuf] = {};
  if (libusb_get_string_descriptor_ascii(h, desc.iProduct, buf, kStringBuf) < 0) {
    e.Status = FT_IO_ERROR;
  } else {
    e.Description.assign(reinterpret_cast<const char*>(buf));
    buf[0] = 0;
    if (libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, buf, kStringBuf) < 0) {
      e.Status = FT_IO_ERROR;
      e.Description.clear();
    } else {
      e.Serial.assign(reinterpret_cast<const char*>(buf));
    }
  }
  libusb_close(h);
  return e;
}

// Opens dev, of a list taken in ctx's own libusb context; the port then owns ctx. On failure ctx stays with
// the caller, whose list of that context must end first.
FtStatus OpenDevice(const std::shared_ptr<FtdiBackend::Shared>& shared, FtdiHandle& ctx, libusb_device* dev,
                    const UsbLocation& where, std::unique_ptr<ILinkPort>& port, bool& noAccess) {
  // Whether ftdi_sio holds it now decides whether it is handed back at the end.
  bool kernelBound = false;
  {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(dev, &h);
    if (r != 0) {
      noAccess = r == LIBUSB_ERROR_ACCESS;
      return r == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    kernelBound = libusb_kernel_driver_active(h, 0) == 1;
    libusb_close(h);
  }

  ftdi_set_interface(ctx.get(), INTERFACE_A);
  ctx->module_detach_mode = AUTO_DETACH_SIO_MODULE;  // detach, and do not re-attach on every close
  const int r = ftdi_usb_open_dev(ctx.get(), dev);
  if (r < 0) {
    return FT_DEVICE_NOT_OPENED;  // -5: claimed by another program; -4/-3: no access
  }
  const Socket socket = SocketOf(where);
  if (kernelBound) {
    std::lock_guard lock(shared->Mutex);
    shared->Taken.insert(socket);
  }
  // The modem lines go low at once, so the device never sees them pulsed; the vendor driver's open
  // leaves them alone and the program clears both anyway.
  ftdi_setdtr_rts(ctx.get(), 0, 0);
  auto ftdiPort = std::make_unique<FtdiPort>(shared, ctx.release(), socket);
  ftdiPort->RestoreLine();
  port = std::move(ftdiPort);
  return FT_OK;
}

}  // namespace

FtStatus FtdiBackend::Snapshot(std::vector<TLinkEntry>& entries) {
  entries.clear();
  std::lock_guard lock(m_Shared->Mutex);
  DeviceList list(m_Shared->Enum->usb_ctx);
  if (list.Failed()) return FT_IO_ERROR;
  for (const auto& [loc, dev] : list.Ftdi()) entries.push_back(Describe(dev, loc));
  return FT_OK;
}

FtStatus FtdiBackend::Open(uint32_t index, std::unique_ptr<ILinkPort>& port) {
  port.reset();
  UsbLocation where;
  {
    std::lock_guard lock(m_Shared->Mutex);
    DeviceList list(m_Shared->Enum->usb_ctx);
    if (list.Failed()) return FT_IO_ERROR;
    if (index >= list.Ftdi().size()) return FT_DEVICE_NOT_FOUND;
    where = list.Ftdi()[index].first;
  }

  // Each port has its own libftdi context; the listing context never holds an open device.
  FtdiHandle ctx(ftdi_new());
  if (!ctx || ctx->usb_ctx == nullptr) return FT_INSUFFICIENT_RESOURCES;
  const DeviceList own(ctx->usb_ctx);
  libusb_device* dev = own.Find(where);
  if (dev == nullptr) return FT_DEVICE_NOT_FOUND;
  bool noAccess = false;
  return OpenDevice(m_Shared, ctx, dev, where, port, noAccess);
}

FtStatus FtdiBackend::OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) {
  port.reset();
  info = {};
  // One enumeration in the port's own context: the strings are read from, and the open made on, the very
  // libusb devices of this list, so no device coming or going meanwhile can put another one in its place.
  FtdiHandle ctx(ftdi_new());
  if (!ctx || ctx->usb_ctx == nullptr) return FT_INSUFFICIENT_RESOURCES;
  const DeviceList own(ctx->usb_ctx);
  if (own.Failed()) return FT_IO_ERROR;
  std::vector<TLinkEntry> entries;
  entries.reserve(own.Ftdi().size());
  for (const auto& [loc, dev] : own.Ftdi()) entries.push_back(Describe(dev, loc));
  uint32_t index = 0;
  const FtStatus st = PickMatch(entries, match, index, info.NoAccess);
  if (st != FT_OK) return st;
  const auto& [where, dev] = own.Ftdi()[index];
  info.Index = index;
  return OpenDevice(m_Shared, ctx, dev, where, port, info.NoAccess);
}

void FtdiBackend::Shutdown() { m_Shared->Reattach(); }

std::vector<UsbLocation> FtdiBackend::Detached() const {
  std::lock_guard lock(m_Shared->Mutex);
  std::vector<UsbLocation> out;
  for (const auto& [bus, ports] : m_Shared->Taken) {
    UsbLocation loc;
    loc.Bus = bus;
    loc.Ports = ports;
    out.push_back(loc);
  }
  return out;
}

std::shared_ptr<ILinkBackend> MakeFtdiBackend(std::string& error) { return FtdiBackend::Create(error); }

}  // namespace quentaris
