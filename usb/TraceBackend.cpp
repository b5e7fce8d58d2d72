// Frame tracing for support: every byte that crosses the link, with time, device and direction.
#include "TraceBackend.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace quentaris {

namespace {

// Passes link traffic through to another backend unchanged while logging it as text lines. Opening
// a port is forwarded first and logged with its outcome; on success the inner port is handed out
// inside a tracing port that shares the sink. That port logs its writes, reads and close, while
// purges and settings leave no line. Each line is built, timestamp included, before the sink's
// lock is taken, so lines from different threads may stand slightly out of time order.
std::string UtcMicros() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The date part is 19 characters, so the fraction overwrites its terminator; the zero padding
  // turns 42 microseconds into ".000042Z".
  std::snprintf(buf + len, sizeof buf - len, ".%06lldZ", static_cast<long long>(micros));
  return buf;
}

class TTracePort : public ILinkPort {
 public:
  TTracePort(std::unique_ptr<ILinkPort> inner, std::shared_ptr<TTraceSink> sink, std::string device)
      : m_In(std::move(inner)), m_Sink(std::move(sink)), m_Device(std::move(device)) {}

  FtStatus Close() override {
    m_Sink->Line(m_Device, "CLOSE", nullptr, 0);
    return m_In->Close();
  }
  FtStatus PurgeRx() override { return m_In->PurgeRx(); }
  FtStatus SetBaudRate(uint32_t baud) override { return m_In->SetBaudRate(baud); }
  FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
    return m_In->SetDataCharacteristics(w, s, p);
  }
  FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    return m_In->SetFlowControl(mode, xon, xoff);
  }
  FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override { return m_In->SetTimeouts(readMs, writeMs); }
  FtStatus ClrDtr() override { return m_In->ClrDtr(); }
  FtStatus ClrRts() override { return m_In->ClrRts(); }
  FtStatus SetLatencyTimer(uint8_t ms) override { return m_In->SetLatencyTimer(ms); }
  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    const FtStatus st = m_In->Write(data, n, written);
    // Logged after the write because only then is the accepted count known: 3 of 5 bytes taken
    // shows 3. A failed write leaves a TX line without bytes.
    m_Sink->Line(m_Device, "TX", data, st == FT_OK ? written : 0);
    return st;
  }
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    // The count is used whatever the status, so bytes that arrived before an error still show; the
    // inner port must therefore set it on every path.
    const FtStatus st = m_In->Read(data, n, got);
    // A read that timed out with nothing is worth a line too: it is where a device went silent.
    m_Sink->Line(m_Device, "RX", data, got);
    return st;
  }

 private:
  std::unique_ptr<ILinkPort> m_In;
  std::shared_ptr<TTraceSink> m_Sink;
  std::string m_Device;
};

}  // namespace

bool TTraceSink::Open(const std::string& path, std::string& error) {
  std::lock_guard lock(m_Mutex);
  m_File = std::fopen(path.c_str(), "we");
  if (m_File == nullptr) {
    error = "cannot write the trace file " + path;
    return false;
  }
  return true;
}

TTraceSink::~TTraceSink() {
  if (m_File != nullptr) std::fclose(m_File);
}

void TTraceSink::Line(const std::string& device, const char* what, const uint8_t* data, uint32_t n) {
  std::string line = UtcMicros() + " " + (device.empty() ? std::string("-") : device) + " " + what;
  static const char* const digits = "0123456789abcdef";
  for (uint32_t i = 0; i < n; ++i) {
    line += ' ';
    line += digits[data[i] >> 4];
    line += digits[data[i] & 0x0F];
  }
  line += '\n';
  std::string why;
  {
    std::lock_guard lock(m_Mutex);
    if (m_File == nullptr) return;
    // Output is buffered, so a full disk may show only at the flush; both results count.
    if (std::fputs(line.c_str(), m_File) >= 0 && std::fflush(m_File) == 0) return;
    // Taken before fclose, which may change errno.
    why = std::strerror(errno);
    // A trace with a gap would mislead whoever replays it: it ends at the first line that is lost.
    std::fclose(m_File);
    // Later lines now return early, so the failure is reported once, and the destructor does not
    // close the file again.
    m_File = nullptr;
  }
  // Runs after the lock is released, so a callback that logs a line itself does not deadlock.
  if (OnFailure) OnFailure(why);
}

FtStatus TTraceBackend::Open(uint32_t index, std::unique_ptr<ILinkPort>& port) {
  std::string serial;
  // An unreadable serial does not stop the open; the device then appears as "-".
  if (m_Inner->SerialByIndex(index, serial) != FT_OK) serial.clear();
  std::unique_ptr<ILinkPort> inner;
  const FtStatus st = m_Inner->Open(index, inner);
  const std::string what = "OPEN index " + std::to_string(index) + (st == FT_OK ? "" : " failed");
  m_Sink->Line(serial, what.c_str(), nullptr, 0);
  if (st == FT_OK && inner) port = std::make_unique<TTracePort>(std::move(inner), m_Sink, serial);
  return st;
}

FtStatus TTraceBackend::OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) {
  std::unique_ptr<ILinkPort> inner;
  const FtStatus st = m_Inner->OpenMatching(match, inner, info);
  // A failed match may have no index to report, so the requested one is shown instead.
  const std::string what =
      st == FT_OK ? "OPEN index " + std::to_string(info.Index) : "OPEN index " + std::to_string(match.Index) + " failed";
  m_Sink->Line(match.Serial, what.c_str(), nullptr, 0);
  if (st == FT_OK && inner) port = std::make_unique<TTracePort>(std::move(inner), m_Sink, match.Serial);
  return st;
}

}  // namespace quentaris
