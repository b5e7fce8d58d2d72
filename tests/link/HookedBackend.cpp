// A link backend around another whose listing and writes a test can spoil: a device hidden, a driver that throws.
#include "HookedBackend.h"

#include <stdexcept>

namespace quentaris::test {

// Passes backend calls on to a wrapped backend unless a test's hook spoils them; an unset hook is
// skipped. HideAll is asked afresh on each listing call and each Open, so a device counted a
// moment ago can be gone when its index is used. Open wraps the port it gets in Port, whose Write
// asks ThrowOnWrite. Port holds a plain reference to the HookedBackend, which must therefore
// outlive the ports it opened.
class HookedBackend::Port : public ILinkPort {
 public:
  Port(HookedBackend& owner, std::unique_ptr<ILinkPort> inner) : m_Owner(owner), m_Inner(std::move(inner)) {}
  FtStatus Close() override { return m_Inner->Close(); }
  FtStatus PurgeRx() override { return m_Inner->PurgeRx(); }
  FtStatus SetBaudRate(uint32_t baud) override { return m_Inner->SetBaudRate(baud); }
  FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
    return m_Inner->SetDataCharacteristics(w, s, p);
  }
  FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    return m_Inner->SetFlowControl(mode, xon, xoff);
  }
  FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override { return m_Inner->SetTimeouts(readMs, writeMs); }
  FtStatus ClrDtr() override { return m_Inner->ClrDtr(); }
  FtStatus ClrRts() override { return m_Inner->ClrRts(); }
  FtStatus SetLatencyTimer(uint8_t ms) override { return m_Inner->SetLatencyTimer(ms); }
  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    if (m_Owner.ThrowOnWrite && m_Owner.ThrowOnWrite()) throw std::runtime_error("driver fault (test)");
    // Counted before the inner port answers, so a write that returns an error status counts too,
    // while one stopped by the hook does not.
    ++m_Owner.m_Writes;
    return m_Inner->Write(data, n, written);
  }
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override { return m_Inner->Read(data, n, got); }

 private:
  HookedBackend& m_Owner;
  std::unique_ptr<ILinkPort> m_Inner;
};

FtStatus HookedBackend::DeviceCount(uint32_t& count) {
  // Hiding gives a successful count of 0, as on an empty bus; the calls that take an index report
  // not found instead.
  if (HideAll && HideAll()) {
    count = 0;
    return FT_OK;
  }
  return m_Inner->DeviceCount(count);
}

FtStatus HookedBackend::SerialByIndex(uint32_t index, std::string& serial) {
  if (HideAll && HideAll()) return FT_DEVICE_NOT_FOUND;
  return m_Inner->SerialByIndex(index, serial);
}

FtStatus HookedBackend::DescriptionByIndex(uint32_t index, std::string& description) {
  if (HideAll && HideAll()) return FT_DEVICE_NOT_FOUND;
  return m_Inner->DescriptionByIndex(index, description);
}

FtStatus HookedBackend::Open(uint32_t index, std::unique_ptr<ILinkPort>& port) {
  if (HideAll && HideAll()) return FT_DEVICE_NOT_FOUND;
  std::unique_ptr<ILinkPort> inner;
  const FtStatus status = m_Inner->Open(index, inner);
  // Wrapped only on success; otherwise the caller's port keeps what it held.
  if (status == FT_OK) port = std::make_unique<Port>(*this, std::move(inner));
  return status;
}

}  // namespace quentaris::test
