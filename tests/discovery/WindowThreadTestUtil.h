// Helpers for discovery tests: pumping the window queue with a hang guard, and a clock that moves on sleep.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "WindowThread.h"
#include "WorkerThread.h"

namespace quentaris::test {

// Only a guard against hangs; no test measures time with it.
inline constexpr std::chrono::seconds kHangGuard{30};

// Plays the window's event loop one call at a time until pred holds, so a worker's next call stays queued;
// false when the guard ran out.
inline bool PumpUntil(TWindowQueue& queue, const std::function<bool()>& pred) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    queue.WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), 1);
  }
  return true;
}

// Waits, without pumping, until pred holds; false when the guard ran out.
inline bool WaitFor(const std::function<bool()>& pred) {
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Steady time that only moves when a worker sleeps; shared with the simulated bus.
class FakeClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(kStartMs + m_Ms.load()));
  }
  [[nodiscard]] int64_t ElapsedMs() const { return m_Ms.load(); }
  TClockSleep ClockSleep() {
    return TClockSleep{[this] { return Now(); }, [this](std::chrono::milliseconds d) { m_Ms += d.count(); }};
  }

 private:
  static constexpr int64_t kStartMs = 5'000'000;
  std::atomic<int64_t> m_Ms{0};
};

}  // namespace quentaris::test
