// The USB link's calls over whichever backend the program chose, with the driver-style error reports.
#include "UsbLink.h"

#include <algorithm>

namespace quentaris {

// Statuses 1 to 6 index the suffix table directly, so "FT_Write" with status 4 gives "FT_Write -
// General IO Error...". FT_OK and FT_OTHER_ERROR (7) give an empty string.
std::string LinkReportText(const char* callName, FtStatus status) {
  // The order must follow the FtStatus values; the empty first slot keeps entry 1 on
  // FT_INVALID_HANDLE.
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

// The open port came from the old backend, so it is closed, without a report, before that backend
// is let go.
void UsbLink::SetBackend(std::shared_ptr<ILinkBackend> backend) {
  UsbClose(false);
  m_Backend = std::move(backend);
}

// The setters return nothing, so this report is the only sign their callers get of a failure.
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
  // The cut at the NUL comes first, then the length limit. One byte of the buffer belongs to the
  // terminator, so 17 leaves 16 characters and 65 leaves 64.
  const auto nul = text.find('\0');
  if (nul != std::string::npos) {
    text.resize(nul);
  }
  if (text.size() > bufferSize - 1) {
    text.resize(bufferSize - 1);
  }
}

std::string Clipped(std::string text, std::size_t bufferSize) {
  ClipDriverText(text, bufferSize);
  return text;
}
}  // namespace

// With the match's Index at 2 and AtIndexOnly false: a single fitting entry at 0 gives 0, fitting
// entries at 0 and 2 give 2, and fitting entries at 0 and 1 give FT_DEVICE_NOT_FOUND.
FtStatus PickMatch(const std::vector<TLinkEntry>& entries, const TLinkMatch& match, uint32_t& index,
                   bool& noAccess) {
  noAccess = false;
  // Only the entry's strings are clipped here. The match must hold clipped strings already: a
  // serial of more than 16 characters or a description of more than 64 would never fit.
  const auto fits = [&](const TLinkEntry& e) {
    return e.Status == FT_OK && Clipped(e.Description, 65) == match.Description &&
           Clipped(e.Serial, 17) == match.Serial;
  };
  // A device whose strings could not be read because this user may not open it may be the chosen one.
  const auto hidden = [](const TLinkEntry& e) { return e.NoAccess && e.Status != FT_OK; };
  std::vector<uint32_t> hits;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fits(entries[i])) hits.push_back(static_cast<uint32_t>(i));
  }
  // The range check must come first, because the list may have become shorter than the caller's
  // index.
  const bool atIndex = match.Index < entries.size() && fits(entries[match.Index]);
  if (match.AtIndexOnly || hits.size() > 1) {
    // Several devices with the same strings: only the index tells them apart, so only it may be taken.
    if (!atIndex) {
      noAccess = match.AtIndexOnly && match.Index < entries.size() && hidden(entries[match.Index]);
      return noAccess ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
    }
    index = match.Index;
  } else if (hits.size() == 1) {
    index = hits.front();
  } else {
    // Nothing readable fits, so one hidden entry anywhere is enough to answer "not opened" instead
    // of "not found".
    noAccess = std::any_of(entries.begin(), entries.end(), hidden);
    return noAccess ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
  }
  // The strings can be known for a device this user may not open, so an entry that fits can still
  // be refused here, before an open is tried.
  if (entries[index].NoAccess) {
    noAccess = true;
    return FT_DEVICE_NOT_OPENED;
  }
  return FT_OK;
}

// A device whose strings cannot be read still gets an entry, carrying the failed status, so that
// positions in the list stay equal to driver indexes. Only a failed count ends the call, with the
// list empty.
FtStatus ILinkBackend::Snapshot(std::vector<TLinkEntry>& entries) {
  entries.clear();
  uint32_t count = 0;
  const FtStatus st = DeviceCount(count);
  if (st != FT_OK) return st;
  for (uint32_t i = 0; i < count; ++i) {
    TLinkEntry e;
    e.Status = DescriptionByIndex(i, e.Description);
    if (e.Status == FT_OK) e.Status = SerialByIndex(i, e.Serial);
    // If the serial failed after the description was read, both are dropped, so no entry is half
    // filled.
    if (e.Status != FT_OK) {
      e.Description.clear();
      e.Serial.clear();
    }
    entries.push_back(std::move(e));
  }
  return FT_OK;
}

FtStatus ILinkBackend::OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) {
  port.reset();
  info = {};
  std::vector<TLinkEntry> entries;
  FtStatus st = Snapshot(entries);
  if (st != FT_OK) return st;
  uint32_t index = 0;
  st = PickMatch(entries, match, index, info.NoAccess);
  if (st != FT_OK) return st;
  st = Open(index, port);
  // An open that reports success but hands over no port counts as FT_DEVICE_NOT_OPENED, so FT_OK
  // from here always comes with a port.
  if (st != FT_OK || !port) return st == FT_OK ? FT_DEVICE_NOT_OPENED : st;
  // Looked at after the open: had the list moved before it, the index now names the device that was
  // opened, and that one is not the chosen one; had it moved after, this refuses the right device, which
  // is the safe mistake.
  std::string description;
  std::string serial;
  const bool same = DescriptionByIndex(index, description) == FT_OK &&
                    Clipped(description, 65) == match.Description && SerialByIndex(index, serial) == FT_OK &&
                    Clipped(serial, 17) == match.Serial;
  if (!same) {
    port->Close();
    port.reset();
    return FT_DEVICE_NOT_FOUND;
  }
  info.Index = index;
  return FT_OK;
}

FtStatus UsbLink::UsbSerialByIndex(uint32_t index, std::string& serial) {
  serial.clear();
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  const FtStatus st = m_Backend->SerialByIndex(index, serial);
  // The backend may have written part of the text before it failed; clearing again keeps the
  // promise of an empty string on failure.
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

FtStatus UsbLink::UsbSnapshot(std::vector<TLinkEntry>& entries) {
  entries.clear();
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  const FtStatus st = m_Backend->Snapshot(entries);
  if (st != FT_OK) {
    entries.clear();
    return st;
  }
  for (TLinkEntry& e : entries) {
    ClipDriverText(e.Serial, 17);
    ClipDriverText(e.Description, 65);
  }
  return st;
}

// The old port is gone before anything can fail, so after a refused open the link is closed and
// does not fall back to the previous device.
FtStatus UsbLink::UsbOpen(uint32_t index) {
  // The driver hands out a new handle and forgets the old one; closing first keeps one device open at most.
  if (m_Port) {
    m_Port->Close();
    m_Port.reset();
  }
  m_LastOpenNoAccess = false;
  if (!m_Backend) {
    return FT_DEVICE_NOT_FOUND;
  }
  std::optional<TExpected> expected;
  {
    // The expectation is copied so that the lock is not held during the open. A change made
    // meanwhile counts from the next open on.
    std::lock_guard lock(m_ExpectMutex);
    expected = m_Expected;
  }
  std::unique_ptr<ILinkPort> port;
  FtStatus st = FT_OK;
  if (expected) {
    TOpenInfo info;
    // AnyIndex is the opposite of AtIndexOnly, hence the negation.
    st = m_Backend->OpenMatching(
        TLinkMatch{expected->Description, expected->Serial, index, !expected->AnyIndex}, port, info);
    m_LastOpenNoAccess = st != FT_OK && info.NoAccess;
  } else {
    st = m_Backend->Open(index, port);
  }
  if (st == FT_OK && port) {
    m_Port = std::move(port);
    return FT_OK;
  }
  return st == FT_OK ? FT_DEVICE_NOT_OPENED : st;
}

void UsbLink::ExpectDevice(std::string description, std::string serial, bool anyIndex) {
  std::lock_guard lock(m_ExpectMutex);
  m_Expected = TExpected{std::move(description), std::move(serial), anyIndex};
}

void UsbLink::ClearExpected() {
  std::lock_guard lock(m_ExpectMutex);
  m_Expected.reset();
}

// With no open port the status is FT_INVALID_HANDLE, which is shown only if report is true. The
// port is dropped even when its Close fails.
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

// Like the setters below, this does nothing without an open port except report FT_INVALID_HANDLE,
// here as "FT_Purge RX - Invalid Handle...".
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
  // Keeps the port from reading past the end of TxBuf: a request for 40000 bytes is cut to 32768.
  n = std::min<uint32_t>(n, LinkBufSize);
  LinkStatus = m_Port ? m_Port->Write(TxBuf.data(), n, written) : FT_INVALID_HANDLE;
  Report("FT_Write", LinkStatus);
  // A failed write returns 0 even if the port counted some bytes as written.
  return LinkStatus == FT_OK ? written : 0;
}

// Unlike UsbWrite, this returns the port's count even on failure, so callers must look at
// LinkStatus to tell an error from a short read. The next read or write overwrites that status.
uint32_t UsbLink::UsbRead(uint32_t n) {
  uint32_t got = 0;
  n = std::min<uint32_t>(n, LinkBufSize);
  LinkStatus = m_Port ? m_Port->Read(RxBuf.data(), n, got) : FT_INVALID_HANDLE;
  Report("FT_Read", LinkStatus);
  return got;
}

}  // namespace quentaris
