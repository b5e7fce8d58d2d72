// The USB link's calls over whichever backend the program chose, with the driver-style error reports.
#include "UsbLink.h"

#include <algorithm>

namespace quentaris {

std::string LinkReportText(const char* callName, FtStatus status) {
  static const char* const kSuffix[] = {
      "",
      " - Invalid Handle...",
      " - Device Not Found....",
      " - Device Not Opened...",
      " - General IO Error...",
      " - Insufficient Resources...",
      " - Invalid Parameter ...",
  };
  if (status < 1 || status > 6) {
    return {};
  }
  return std::string(callName) + kSuffix[status];
}

UsbLink::UsbLink(std::shared_ptr<ILinkBackend> backend) : m_Backend(std::move(backend)) {}

UsbLink::~UsbLink() {
  if (m_Port) {
    m_Port->Close();
  }
}

void UsbLink::SetBackend(std::shared_ptr<ILinkBackend> backend) {
  UsbClose(false);
  m_Backend = std::move(backend);
}

void UsbLink::Report(const char* callName, FtStatus status) {
  if (status == FT_OK || !ReportSwitch.load()) {
    return;
  }
  const std::string text = LinkReportText(callName, status);
  if (OnReport) {
    OnReport(text);
  }
}

FtStatus UsbLink::UsbDeviceCount(uint32_t& count) {
  count = 0;
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  return m_Backend->DeviceCount(count);
}

namespace {
// The driver copies into fixed buffers (17 and 65 bytes) and callers read up to the first NUL.
void ClipDriverText(std::string& text, std::size_t bufferSize) {
  const auto nul = text.find('\0');
  if (nul != std::string::npos) {
    text.resize(nul);
  }
  if (text.size() > bufferSize - 1) {
    text.resize(bufferSize - 1);
  }
}
}  // namespace

FtStatus UsbLink::UsbSerialByIndex(uint32_t index, std::string& serial) {
  serial.clear();
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  const FtStatus st = m_Backend->SerialByIndex(index, serial);
  if (st != FT_OK) {
    serial.clear();
    return st;
  }
  ClipDriverText(serial, 17);
  return st;
}

FtStatus UsbLink::UsbDescriptionByIndex(uint32_t index, std::string& description) {
  description.clear();
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  const FtStatus st = m_Backend->DescriptionByIndex(index, description);
  if (st != FT_OK) {
    description.clear();
    return st;
  }
  ClipDriverText(description, 65);
  return st;
}

FtStatus UsbLink::UsbOpen(uint32_t index) {
  // The driver hands out a new handle and forgets the old one; closing first keeps one device open at most.
  if (m_Port) {
    m_Port->Close();
    m_Port.reset();
  }
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  std::unique_ptr<ILinkPort> port;
  const FtStatus st = m_Backend->Open(index, port);
  if (st == FT_OK && port) {
    if (!OpenedExpected(index)) {
      port->Close();
      return FT_DEVICE_NOT_FOUND;
    }
    m_Port = std::move(port);
    return FT_OK;
  }
  return st == FT_OK ? FT_DEVICE_NOT_OPENED : st;
}

void UsbLink::ExpectDevice(std::string description, std::string serial) {
  std::lock_guard lock(m_ExpectMutex);
  m_Expected = TExpected{std::move(description), std::move(serial)};
}

void UsbLink::ClearExpected() {
  std::lock_guard lock(m_ExpectMutex);
  m_Expected.reset();
}

bool UsbLink::OpenedExpected(uint32_t index) {
  std::optional<TExpected> expected;
  {
    std::lock_guard lock(m_ExpectMutex);
    expected = m_Expected;
  }
  if (!expected) return true;
  // Looked at after the open: had the list moved before it, the index now names the device that was
  // opened, and that one is not the expected one; had it moved after, this refuses a right device, which
  // is the safe mistake.
  std::string description;
  std::string serial;
  try {
    return m_Backend->DescriptionByIndex(index, description) == FT_OK && description == expected->Description &&
           m_Backend->SerialByIndex(index, serial) == FT_OK && serial == expected->Serial;
  } catch (...) {
    return false;
  }
}

void UsbLink::UsbClose(bool report) {
  FtStatus st = FT_INVALID_HANDLE;
  if (m_Port) {
    st = m_Port->Close();
    m_Port.reset();
  }
  if (report) {
    Report("FT_Close", st);
  }
}

void UsbLink::UsbPurgeRx() {
  Report("FT_Purge RX", m_Port ? m_Port->PurgeRx() : FT_INVALID_HANDLE);
}

void UsbLink::UsbSetBaudRate(uint32_t baud) {
  Report("FT_SetBaudRate", m_Port ? m_Port->SetBaudRate(baud) : FT_INVALID_HANDLE);
}

void UsbLink::UsbSetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
  Report("FT_SetDataCharacteristics",
         m_Port ? m_Port->SetDataCharacteristics(wordLength, stopBits, parity) : FT_INVALID_HANDLE);
}

void UsbLink::UsbSetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) {
  Report("FT_SetFlowControl", m_Port ? m_Port->SetFlowControl(mode, xon, xoff) : FT_INVALID_HANDLE);
}

void UsbLink::UsbSetTimeouts(uint32_t readMs, uint32_t writeMs) {
  Report("FT_SetTimeouts", m_Port ? m_Port->SetTimeouts(readMs, writeMs) : FT_INVALID_HANDLE);
}

void UsbLink::UsbClearDtr() {
  Report("FT_ClrDTR", m_Port ? m_Port->ClrDtr() : FT_INVALID_HANDLE);
}

void UsbLink::UsbClearRts() {
  Report("FT_ClrRTS", m_Port ? m_Port->ClrRts() : FT_INVALID_HANDLE);
}

void UsbLink::UsbSetLatencyTimer(uint8_t ms) {
  Report("FT_SetLatencyTimer", m_Port ? m_Port->SetLatencyTimer(ms) : FT_INVALID_HANDLE);
}

uint32_t UsbLink::UsbWrite(uint32_t n) {
  uint32_t written = 0;
  n = std::min<uint32_t>(n, LinkBufSize);
  LinkStatus = m_Port ? m_Port->Write(TxBuf.data(), n, written) : FT_INVALID_HANDLE;
  Report("FT_Write", LinkStatus);
  return LinkStatus == FT_OK ? written : 0;
}

uint32_t UsbLink::UsbRead(uint32_t n) {
  uint32_t got = 0;
  n = std::min<uint32_t>(n, LinkBufSize);
  LinkStatus = m_Port ? m_Port->Read(RxBuf.data(), n, got) : FT_INVALID_HANDLE;
  Report("FT_Read", LinkStatus);
  return got;
}

}  // namespace quentaris
