// The USB link: one open device at a time, the shared frame buffers and the backend function table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quentaris {

// Driver statuses keep the vendor driver's numbering because callers and reports rely on it.
enum FtStatus : uint32_t {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_OTHER_ERROR = 7,
};

constexpr std::size_t LinkBufSize = 32768;

// One opened device. Every call is made by one thread at a time.
class ILinkPort {
 public:
  virtual ~ILinkPort() = default;
  virtual FtStatus Close() = 0;
  virtual FtStatus PurgeRx() = 0;
  virtual FtStatus SetBaudRate(uint32_t baud) = 0;
  virtual FtStatus SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) = 0;
  virtual FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) = 0;
  virtual FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) = 0;
  virtual FtStatus ClrDtr() = 0;
  virtual FtStatus ClrRts() = 0;
  // Backends that have no latency timer report FT_OK and do nothing.
  virtual FtStatus SetLatencyTimer(uint8_t ms) = 0;
  virtual FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) = 0;
  // Blocks until n bytes arrived or the read time-out ran out (a deadline for the whole read).
  virtual FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) = 0;
};

// One device of the list as one enumeration saw it.
struct TLinkEntry {
  // FT_OK when Description and Serial are known; read from the device, or from sysfs for a device this user
  // may not open. Otherwise the status reading them gave.
  FtStatus Status = FT_OK;
  std::string Description;
  std::string Serial;
  // The device is there, but this user may not open it (no udev rule, no seat): the fix is the user's.
  bool NoAccess = false;
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
  std::string PortPath;  // where it is plugged, as sysfs names it ("1-1.2"); empty when unknown
  std::string Node;      // the file that is opened, when it is a file of its own (a tty)
};

// The one device an open must reach: its USB description and serial number as the link reports them.
struct TLinkMatch {
  std::string Description;
  std::string Serial;
  uint32_t Index = 0;
  // True: only the device at Index, and only if it carries these strings. False: wherever it is listed;
  // Index only decides between several devices that carry the same strings.
  bool AtIndexOnly = true;
};

struct TOpenInfo {
  uint32_t Index = 0;     // where the opened device was listed
  bool NoAccess = false;  // refused because this user may not open the device
};

// The device list and opening: the backend's side of the function table.
class ILinkBackend {
 public:
  virtual ~ILinkBackend() = default;
  virtual FtStatus DeviceCount(uint32_t& count) = 0;
  virtual FtStatus SerialByIndex(uint32_t index, std::string& serial) = 0;
  virtual FtStatus DescriptionByIndex(uint32_t index, std::string& description) = 0;
  virtual FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) = 0;

  // The whole list, in index order. The default reads index by index; a backend that can does it in one
  // enumeration, so that no index moves in the middle.
  virtual FtStatus Snapshot(std::vector<TLinkEntry>& entries);
  // Opens the device the match names, found in the same enumeration that opens it (FT_DEVICE_NOT_FOUND when
  // none fits). The default looks the index up in a snapshot, opens by index and looks at the index again
  // afterwards, closing a port that is not the chosen device.
  virtual FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info);
};

// The entry of one enumeration that an open of match takes (see TLinkMatch), compared as the link clips the
// strings. FT_DEVICE_NOT_FOUND when none fits, or when several do and none of them is at the match's index.
// When the device may be one this user cannot open, FT_DEVICE_NOT_OPENED with noAccess set.
FtStatus PickMatch(const std::vector<TLinkEntry>& entries, const TLinkMatch& match, uint32_t& index,
                   bool& noAccess);

// Text that a failed call would show when reports are switched on ("FT_Write - General IO Error...").
std::string LinkReportText(const char* callName, FtStatus status);

class UsbLink {
 public:
  explicit UsbLink(std::shared_ptr<ILinkBackend> backend = nullptr);
  ~UsbLink();
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;

  void SetBackend(std::shared_ptr<ILinkBackend> backend);
  [[nodiscard]] const std::shared_ptr<ILinkBackend>& Backend() const { return m_Backend; }

  FtStatus UsbDeviceCount(uint32_t& count);
  // Text up to the first NUL, empty on failure; at most 16 and 64 characters as the driver's buffers allow.
  FtStatus UsbSerialByIndex(uint32_t index, std::string& serial);
  FtStatus UsbDescriptionByIndex(uint32_t index, std::string& description);
  // Every listed device from one enumeration, strings clipped as above.
  FtStatus UsbSnapshot(std::vector<TLinkEntry>& entries);
  FtStatus UsbOpen(uint32_t index);
  // The last refused open was refused because this user may not open the device.
  [[nodiscard]] bool LastOpenNoAccess() const { return m_LastOpenNoAccess; }
  void UsbClose(bool report);
  void UsbPurgeRx();
  void UsbSetBaudRate(uint32_t baud);
  void UsbSetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity);
  void UsbSetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff);
  void UsbSetTimeouts(uint32_t readMs, uint32_t writeMs);
  void UsbClearDtr();
  void UsbClearRts();
  void UsbSetLatencyTimer(uint8_t ms);
  // Writes the first n bytes of TxBuf; returns the count written (0 on failure).
  uint32_t UsbWrite(uint32_t n);
  // Reads up to n bytes into RxBuf; returns the count read.
  uint32_t UsbRead(uint32_t n);

  [[nodiscard]] bool IsOpen() const { return m_Port != nullptr; }

  // While set, UsbOpen opens only the device with this USB description and serial number, matched in the
  // enumeration that opens it (FT_DEVICE_NOT_FOUND when it is not there). Driver indexes move whenever a
  // device comes or goes, and no command may reach a device nobody chose. Without anyIndex the device must
  // also be at the index UsbOpen is given; with it, the index only tells apart devices of the same strings.
  void ExpectDevice(std::string description, std::string serial, bool anyIndex = false);
  void ClearExpected();

  std::array<uint8_t, LinkBufSize> TxBuf{};
  std::array<uint8_t, LinkBufSize> RxBuf{};
  FtStatus LinkStatus = FT_OK;

  // Error reports go to OnReport instead of dialogs; the window switches them off before any device is touched.
  std::atomic<bool> ReportSwitch{true};
  std::function<void(const std::string&)> OnReport;

 private:
  void Report(const char* callName, FtStatus status);

  struct TExpected {
    std::string Description;
    std::string Serial;
    bool AnyIndex = false;
  };
  std::shared_ptr<ILinkBackend> m_Backend;
  std::unique_ptr<ILinkPort> m_Port;
  // Set by the update's thread, read by the reconnection watch's.
  std::mutex m_ExpectMutex;
  std::optional<TExpected> m_Expected;
  bool m_LastOpenNoAccess = false;
};

}  // namespace quentaris
