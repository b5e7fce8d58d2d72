// The reconnection watch: after a restart, looks for the same device until it is back or time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "DevContext.h"
#include "DevTypes.h"
#include "WorkerThread.h"

namespace quentaris {

// Window's thread, while the watch waits: a copy of the selected record (DevLst[DevLstIdx]), or nothing
// when no device is selected.
using TFetchTargetFn = std::function<std::optional<TDeviceData>()>;
// Watch thread, when the device is back, before the end handler is posted: the freshly identified record,
// Idx being the driver index where the device now sits (it may differ from the one before the restart).
// Store into atomics or under a lock, and read them after the end handler has run.
using TFoundFn = std::function<void(const TDeviceData& found)>;

// Body: deadline = now + 12500 ms (taken before the initial wait), sleep waitBeforeExecute, fetch the target
// in the window's thread, then search passes 50 ms apart until found, stopped or past the deadline; at least
// one pass runs. A match needs the same USB description (a QUENTARIS one), the same USB serial number and,
// after identification, the same device serial number (any, for a target without one).
//
// No target: when nothing is selected at the moment of the copy, or the window is gone, the watch searches
// nothing and ends at once as not found (it does not sit out the 12.5 s).
//
// Window wiring (StartReconnectWatch(wait)):
//   FoundRst = false; m_IsScanIdentRst = true;
//   auto t = TTrdScanIdentRst::Create(true, wait, ctx, queue, fetchSelected, [this](const TDeviceData& d) {
//     FoundIdx = d.Idx; FoundRst = true; });  // both std::atomic
//   m_TrdScanIdentRst = t->Handle();
//   t->SetOnTerminate([this] { ReconnectWatchDone(); });
//   t->Start();
// then keep processing the window's calls until m_IsScanIdentRst is clear.
class TTrdScanIdentRst final : public TWorkerThread {
 public:
  static constexpr std::chrono::milliseconds kTimeLimit{12500};
  static constexpr std::chrono::milliseconds kPollInterval{50};

  static std::shared_ptr<TTrdScanIdentRst> Create(bool createSuspended, uint32_t waitBeforeExecute,
                                                  TContext& ctx, std::shared_ptr<IWindowThread> window,
                                                  TFetchTargetFn fetchTarget, TFoundFn onFound,
                                                  const TClockSleep& clock = {});

  TTrdScanIdentRst(uint32_t waitBeforeExecute, TContext& ctx, std::shared_ptr<IWindowThread> window,
                   TFetchTargetFn fetchTarget, TFoundFn onFound, const TClockSleep& clock);

  // Called from the watch's thread, before Start only: a device listed under the target's USB strings answered
  // with another serial number (the last such answer is the one that counts when the target never answers).
  void SetOnOther(TFoundFn onOther) { m_OnOther = std::move(onOther); }

 protected:
  void Execute() override;

 private:
  bool FetchTarget();
  void SearchTarget();

  TContext& m_Ctx;
  TFetchTargetFn m_FetchTarget;
  TFoundFn m_OnFound;
  TFoundFn m_OnOther;
  bool m_Found = false;
  std::optional<TDeviceData> m_DevLst;  // the target; only Name, SN and SNS are used
  uint32_t m_WaitBeforeExecute = 0;
};

}  // namespace quentaris
