// A scripted link backend for the core tests: records every byte written and serves queued replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "UsbLink.h"

namespace quentaris::test {

// What the fake device saw and what it will answer; shared by the backend and its ports.
struct FakeWire {
  // Each write moves the next scripted reply into the receive queue, as a device answers a frame.
  std::deque<std::vector<uint8_t>> Replies;
  std::deque<uint8_t> Rx;
  std::vector<std::vector<uint8_t>> Frames;
  std::vector<std::string> Calls;
  int Opens = 0;
  int Closes = 0;
  int Purges = 0;
  int Reads = 0;
  bool OpenFails = false;
  FtStatus ReadStatus = FT_OK;
  // Bytes a write gets through (fewer than asked makes a short write).
  uint32_t WriteLimit = UINT32_MAX;
  // Write number (0-based) that throws, to show the device is closed on an exception.
  int ThrowOnWrite = -1;
  bool IsOpen = false;
};

class FakePort : public ILinkPort {
 public:
  explicit FakePort(std::shared_ptr<FakeWire> wire) : m_Wire(std::move(wire)) {}
  FtStatus Close() override {
    ++m_Wire->Closes;
    m_Wire->IsOpen = false;
    return FT_OK;
  }
  FtStatus PurgeRx() override {
    ++m_Wire->Purges;
    m_Wire->Rx.clear();
    return FT_OK;
  }
  FtStatus SetBaudRate(uint32_t baud) override { return Note("baud " + std::to_string(baud)); }
  FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
    return Note("data " + std::to_string(w) + " " + std::to_string(s) + " " + std::to_string(p));
  }
  FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
    return Note("flow " + std::to_string(mode) + " " + std::to_string(xon) + " " + std::to_string(xoff));
  }
  FtStatus SetTimeouts(uint32_t r, uint32_t w) override {
    return Note("timeouts " + std::to_string(r) + " " + std::to_string(w));
  }
  FtStatus ClrDtr() override { return Note("clrdtr"); }
  FtStatus ClrRts() override { return Note("clrrts"); }
  FtStatus SetLatencyTimer(uint8_t ms) override { return Note("latency " + std::to_string(ms)); }
  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    if (m_Wire->ThrowOnWrite == static_cast<int>(m_Wire->Frames.size())) {
      m_Wire->Frames.emplace_back();
      throw std::runtime_error("link broke");
    }
    written = std::min(n, m_Wire->WriteLimit);
    m_Wire->Frames.emplace_back(data, data + written);
    if (!m_Wire->Replies.empty()) {
      const auto& reply = m_Wire->Replies.front();
      m_Wire->Rx.insert(m_Wire->Rx.end(), reply.begin(), reply.end());
      m_Wire->Replies.pop_front();
    }
    return FT_OK;
  }
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    ++m_Wire->Reads;
    got = 0;
    while (got < n && !m_Wire->Rx.empty()) {
      data[got++] = m_Wire->Rx.front();
      m_Wire->Rx.pop_front();
    }
    return m_Wire->ReadStatus;
  }

 private:
  FtStatus Note(std::string call) {
    m_Wire->Calls.push_back(std::move(call));
    return FT_OK;
  }
  std::shared_ptr<FakeWire> m_Wire;
};

class FakeBackend : public ILinkBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeWire> wire) : m_Wire(std::move(wire)) {}
  FtStatus DeviceCount(uint32_t& count) override {
    count = 1;
    return FT_OK;
  }
  FtStatus SerialByIndex(uint32_t, std::string& serial) override {
    serial = "FAKE0001";
    return FT_OK;
  }
  FtStatus DescriptionByIndex(uint32_t, std::string& description) override {
    description = "QUENTARIS TQ";
    return FT_OK;
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
    if (m_Wire->OpenFails || index != 0) {
      return FT_DEVICE_NOT_FOUND;
    }
    ++m_Wire->Opens;
    m_Wire->IsOpen = true;
    port = std::make_unique<FakePort>(m_Wire);
    return FT_OK;
  }

 private:
  std::shared_ptr<FakeWire> m_Wire;
};

}  // namespace quentaris::test
