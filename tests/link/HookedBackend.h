// A link backend around another whose listing and writes a test can spoil: a device hidden, a driver that throws.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "UsbLink.h"

namespace quentaris::test {

class HookedBackend : public ILinkBackend {
 public:
  explicit HookedBackend(std::shared_ptr<ILinkBackend> inner) : m_Inner(std::move(inner)) {}

  // True: the driver lists no device at all (as when the only one has left the bus for good).
  std::function<bool()> HideAll;
  // Asked before every write through any port opened here; true makes that write throw, as a driver
  // wrapper that reports a broken handle with an exception would.
  std::function<bool()> ThrowOnWrite;
  // Writes that went through so far.
  [[nodiscard]] int Writes() const { return m_Writes.load(); }

  FtStatus DeviceCount(uint32_t& count) override;
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override;
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override;
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override;

 private:
  class Port;
  std::shared_ptr<ILinkBackend> m_Inner;
  std::atomic<int> m_Writes{0};
};

}  // namespace quentaris::test
