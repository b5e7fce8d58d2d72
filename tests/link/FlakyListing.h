// A link backend whose listings by one watching thread fail when a test says so, as a driver's can.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UsbLink.h"

namespace quentaris::test {

// The first thread to list the bus is taken for the watch; its pass-th listing fails when fails(pass) says
// so. The jobs' own look-ups, from other threads, always work.
class FlakyListing : public ILinkBackend {
 public:
  FlakyListing(std::shared_ptr<ILinkBackend> inner, std::function<bool(int pass)> fails)
      : m_Inner(std::move(inner)), m_Fails(std::move(fails)) {}
  FtStatus DeviceCount(uint32_t& count) override { return m_Inner->DeviceCount(count); }
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override { return m_Inner->SerialByIndex(index, serial); }
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override {
    return m_Inner->DescriptionByIndex(index, description);
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override { return m_Inner->Open(index, port); }
  FtStatus Snapshot(std::vector<TLinkEntry>& entries) override {
    {
      std::lock_guard lock(m_Mutex);
      if (m_Watch == std::thread::id()) m_Watch = std::this_thread::get_id();
      if (std::this_thread::get_id() == m_Watch && m_Fails(m_Passes++)) return FT_IO_ERROR;
    }
    return m_Inner->Snapshot(entries);
  }
  FtStatus OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) override {
    return m_Inner->OpenMatching(match, port, info);
  }

 private:
  std::shared_ptr<ILinkBackend> m_Inner;
  std::function<bool(int)> m_Fails;
  std::mutex m_Mutex;
  std::thread::id m_Watch;
  int m_Passes = 0;
};

}  // namespace quentaris::test
