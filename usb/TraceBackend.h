// A link backend that passes everything through and writes every frame sent and received to a trace file.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "UsbLink.h"

namespace quentaris {

// One line per write and per read that delivered bytes:
//   2026-12-15T07:14:24.123456Z QT000001 TX f1 00 05 25 2b
// time in UTC, the USB serial number of the device (read when it was opened), TX or RX, the bytes in hex.
// Opens and closes get a line of their own ("OPEN index 0", "CLOSE"). Lines from several ports do not mix:
// each is written whole under the sink's lock and flushed, so a trace survives a crash.
class TTraceSink {
 public:
  // False when the file cannot be opened (error set).
  bool Open(const std::string& path, std::string& error);
  ~TTraceSink();
  void Line(const std::string& device, const char* what, const uint8_t* data, uint32_t n);
  // Called once, from the writing thread, when a line cannot be written (a full disk, a file-size limit);
  // the trace ends there and the update goes on. Set before the first line.
  std::function<void(const std::string& why)> OnFailure;

 private:
  std::mutex m_Mutex;
  std::FILE* m_File = nullptr;
};

class TTraceBackend : public ILinkBackend {
 public:
  TTraceBackend(std::shared_ptr<ILinkBackend> inner, std::shared_ptr<TTraceSink> sink)
      : m_Inner(std::move(inner)), m_Sink(std::move(sink)) {}

  FtStatus DeviceCount(uint32_t& count) override { return m_Inner->DeviceCount(count); }
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override {
    return m_Inner->SerialByIndex(index, serial);
  }
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override {
    return m_Inner->DescriptionByIndex(index, description);
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override;
  FtStatus Snapshot(std::vector<TLinkEntry>& entries) override { return m_Inner->Snapshot(entries); }
  FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) override;

 private:
  std::shared_ptr<ILinkBackend> m_Inner;
  std::shared_ptr<TTraceSink> m_Sink;
};

}  // namespace quentaris
