// The update sequence's host without a window: the reconnection watch pumped from the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "DevContext.h"
#include "UpdateSequence.h"
#include "WindowThread.h"
#include "WorkerThread.h"

namespace quentaris {

// Runs the reconnection watch thread for target and works off its calls in the calling thread until it
// has ended (at most its 12.5 s limit after waitMs). The calling thread must own the context while the
// watch uses it, as the window's thread does. Returns the driver index where the device answered again,
// or -1; then found, when given, holds the device that answered under its USB strings with another serial
// number, if one did (its SNS is empty otherwise).
int32_t RunReconnectWatch(TContext& ctx, const TDeviceData& target, uint32_t waitMs, TDeviceData* found,
                          const TClockSleep& clock = {});

// An IUpdateHost for command lines, tests and benchmarks. StopRequested reads the given flag (may be null).
class THeadlessUpdateHost : public IUpdateHost {
 public:
  explicit THeadlessUpdateHost(TContext& ctx, const std::atomic<bool>* stop = nullptr, TClockSleep watchClock = {})
      : m_Ctx(ctx), m_Stop(stop), m_WatchClock(std::move(watchClock)) {}

  int32_t WatchForReturn(const TDeviceData& target, uint32_t waitMs, TDeviceData* found) override {
    return RunReconnectWatch(m_Ctx, target, waitMs, found, m_WatchClock);
  }
  [[nodiscard]] bool StopRequested() override { return m_Stop != nullptr && m_Stop->load(); }

 private:
  TContext& m_Ctx;
  const std::atomic<bool>* m_Stop;
  TClockSleep m_WatchClock;
};

}  // namespace quentaris
