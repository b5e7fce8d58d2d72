// Test doubles for the firmware tests: a scripted link that records frames and a window that never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DevContext.h"
#include "UiHost.h"
#include "UsbLink.h"

namespace quentaris::testing {

// Records every progress position and wait instead of sleeping; the waits' length is looked at, not felt.
class InstantUi : public HeadlessUi {
 public:
  void SetProgressPosition(int position) override {
    HeadlessUi::SetProgressPosition(position);
    Positions.push_back(ProgressPosition());
  }
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    Waits.push_back(static_cast<int>(std::chrono::round<std::chrono::milliseconds>(left).count()));
  }
  // The length asked for, exactly: under load the thread may be held up between asking and arriving here.
  void WaitFor(std::chrono::milliseconds length) override { Waits.push_back(static_cast<int>(length.count())); }
  std::vector<int> Positions;
  std::vector<int> Waits;  // milliseconds asked for, rounded
};

// A device whose answer to each frame the test writes: the reply bytes (may be empty or short).
using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame)>;

struct ScriptState {
  Responder Answer;
  std::vector<std::vector<uint8_t>> Frames;
  std::deque<uint8_t> Pending;
  int Purges = 0;
  uint32_t ShortWriteAtFrame = UINT32_MAX;  // that frame (0-based) is written one byte short
};

class ScriptPort final : public ILinkPort {
 public:
  explicit ScriptPort(std::shared_ptr<ScriptState> s) : m_S(std::move(s)) {}
  FtStatus Close() override { return FT_OK; }
  FtStatus PurgeRx() override {
    ++m_S->Purges;
    m_S->Pending.clear();
    return FT_OK;
  }
  FtStatus SetBaudRate(uint32_t) override { return FT_OK; }
  FtStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return FT_OK; }
  FtStatus SetFlowControl(uint16_t, uint8_t, uint8_t) override { return FT_OK; }
  FtStatus SetTimeouts(uint32_t, uint32_t) override { return FT_OK; }
  FtStatus ClrDtr() override { return FT_OK; }
  FtStatus ClrRts() override { return FT_OK; }
  FtStatus SetLatencyTimer(uint8_t) override { return FT_OK; }
  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    std::vector<uint8_t> frame(data, data + n);
    const bool shorten = m_S->Frames.size() == m_S->ShortWriteAtFrame;
    m_S->Frames.push_back(frame);
    written = shorten ? n - 1 : n;
    if (m_S->Answer) {
      for (uint8_t b : m_S->Answer(frame)) m_S->Pending.push_back(b);
    }
    return FT_OK;
  }
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    got = 0;
    while (got < n && !m_S->Pending.empty()) {
      data[got++] = m_S->Pending.front();
      m_S->Pending.pop_front();
    }
    return FT_OK;
  }

 private:
  std::shared_ptr<ScriptState> m_S;
};

class ScriptBackend final : public ILinkBackend {
 public:
  explicit ScriptBackend(std::shared_ptr<ScriptState> s) : m_S(std::move(s)) {}
  FtStatus DeviceCount(uint32_t& count) override {
    count = 1;
    return FT_OK;
  }
  FtStatus SerialByIndex(uint32_t, std::string& serial) override {
    serial = "SCRIPT";
    return FT_OK;
  }
  FtStatus DescriptionByIndex(uint32_t, std::string& description) override {
    description = "QUENTARIS TQ";
    return FT_OK;
  }
  FtStatus Open(uint32_t, std::unique_ptr<ILinkPort>& port) override {
    port = std::make_unique<ScriptPort>(m_S);
    return FT_OK;
  }

 private:
  std::shared_ptr<ScriptState> m_S;
};

// A context on a scripted, already opened link, language English, with an instant window.
struct ScriptedContext {
  ScriptedContext() : State(std::make_shared<ScriptState>()) {
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
    Ctx.Link.ReportSwitch = false;
    Ctx.Link.SetBackend(std::make_shared<ScriptBackend>(State));
    Ctx.Link.UsbOpen(0);
  }
  std::shared_ptr<ScriptState> State;
  InstantUi Ui;
  TContext Ctx;
};

}  // namespace quentaris::testing
