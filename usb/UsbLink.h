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

// The device list and opening by index: the backend's side of the function table.
class ILinkBackend {
 public:
  virtual ~ILinkBackend() = default;
  virtual FtStatus DeviceCount(uint32_t& count) = 0;
  virtual FtStatus SerialByIndex(uint32_t index, std::string& serial) = 0;
  virtual FtStatus DescriptionByIndex(uint32_t index, std::string& description) = 0;
  virtual FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) = 0;
};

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
  FtStatus UsbOpen(uint32_t index);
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

  // While set, UsbOpen opens only the device with this USB description and serial number: after opening by
  // index it looks the index up again and closes the port on any difference (FT_DEVICE_NOT_FOUND). Driver
  // indexes move whenever a device comes or goes, and no command may reach a device nobody chose.
  void ExpectDevice(std::string description, std::string serial);
  void ClearExpected();

  std::array<uint8_t, LinkBufSize> TxBuf{};
  std::array<uint8_t, LinkBufSize> RxBuf{};
  FtStatus LinkStatus = FT_OK;

  // Error reports go to OnReport instead of dialogs; the window switches them off before any device is touched.
  std::atomic<bool> ReportSwitch{true};
  std::function<void(const std::string&)> OnReport;

 private:
  void Report(const char* callName, FtStatus status);

  bool OpenedExpected(uint32_t index);

  struct TExpected {
    std::string Description;
    std::string Serial;
  };
  std::shared_ptr<ILinkBackend> m_Backend;
  std::unique_ptr<ILinkPort> m_Port;
  // Set by the update's thread, read by the reconnection watch's.
  std::mutex m_ExpectMutex;
  std::optional<TExpected> m_Expected;
};

}  // namespace quentaris
