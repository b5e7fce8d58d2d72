// The reconnection watch's body, target copy and search pass.
#include "TrdScanIdentRst.h"

#include <utility>

#include "DevUtils.h"
#include "ScanPublication.h"

namespace quentaris {

std::shared_ptr<TTrdScanIdentRst> TTrdScanIdentRst::Create(bool createSuspended, uint32_t waitBeforeExecute,
                                                           TContext& ctx,
                                                           std::shared_ptr<IWindowThread> window,
                                                           TFetchTargetFn fetchTarget, TFoundFn onFound,
                                                           const TClockSleep& clock) {
  auto thread = std::make_shared<TTrdScanIdentRst>(waitBeforeExecute, ctx, std::move(window),
                                                   std::move(fetchTarget), std::move(onFound), clock);
  if (!createSuspended) {
    thread->Start();
  }
  return thread;
}

TTrdScanIdentRst::TTrdScanIdentRst(uint32_t waitBeforeExecute, TContext& ctx,
                                   std::shared_ptr<IWindowThread> window, TFetchTargetFn fetchTarget,
                                   TFoundFn onFound, const TClockSleep& clock)
    : TWorkerThread(std::move(window), clock),
      m_Ctx(ctx),
      m_FetchTarget(std::move(fetchTarget)),
      m_OnFound(std::move(onFound)),
      m_WaitBeforeExecute(waitBeforeExecute) {}

void TTrdScanIdentRst::Execute() {
  m_Found = false;
  // The limit is taken before the initial wait, so that wait uses up part of kTimeLimit.
  const auto deadline = Now() + kTimeLimit;
  Sleep(std::chrono::milliseconds(m_WaitBeforeExecute));
  if (!FetchTarget()) {
    return;
  }
  for (;;) {
    SearchTarget();
    // The tests follow the search, so at least one pass runs even when the initial wait has
    // outlasted the limit, and a stop requested during the sleep takes effect only after one more
    // pass.
    if (m_Found || Terminated() || Now() > deadline) {
      return;
    }
    Sleep(kPollInterval);
  }
}

bool TTrdScanIdentRst::FetchTarget() {
  m_DevLst.reset();
  std::optional<TDeviceData> target;
  // The callback runs through Synchronize and fills a local that is moved into m_DevLst
  // afterwards. False covers both a call that was not delivered and a window without a target;
  // either ends Execute before any search.
  if (!Synchronize([&] {
        if (m_FetchTarget) {
          target = m_FetchTarget();
        }
      })) {
    return false;
  }
  m_DevLst = std::move(target);
  return m_DevLst.has_value();
}

void TTrdScanIdentRst::SearchTarget() {
  // Needs a target: Execute gets here only after FetchTarget returned true.
  const TDeviceData& target = *m_DevLst;
  TDeviceData work;
  UsbLink& link = m_Ctx.Link;

  uint32_t count = 0;
  if (!CountDevices(link, count)) {
    return;
  }

  for (uint32_t i = 0; i < count; ++i) {
    try {
      std::string name;
      if (link.UsbDescriptionByIndex(i, name) != FT_OK) {
        continue;
      }
      // Both USB strings must match the target exactly before TryIdentify runs, so other devices
      // on the bus are not identified by this watch.
      if (!IsQuentarisDescription(name) || name != target.Name) {
        continue;
      }
      std::string sn;
      if (link.UsbSerialByIndex(i, sn) != FT_OK || sn != target.SN) {
        continue;
      }
      work.Name = std::move(name);
      work.SN = std::move(sn);
    } catch (...) {
      continue;
    }

    work.Idx = static_cast<int32_t>(i);
    if (!TryIdentify(m_Ctx, work)) {
      continue;
    }
    // A target without a serial number is a device that could not tell it before its restart (it was
    // found in a bootloader): the first device with its USB strings that answers is it.
    if (!target.SNS.empty() && work.SNS != target.SNS) {
      // This device has the target's USB strings but another SNS; it is reported and the pass goes
      // on to the next index.
      if (m_OnOther) m_OnOther(work);
      continue;
    }
    // Set before the callback, this makes Execute return after the pass, so m_OnFound runs at most
    // once per run. It is called directly in this thread, not through Synchronize as the target
    // fetch is.
    m_Found = true;
    if (m_OnFound) {
      m_OnFound(work);
    }
    return;
  }
}

}  // namespace quentaris
