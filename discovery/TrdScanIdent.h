// The scanning thread: finds and identifies the connected devices in a fixed cycle and hands each pass over.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "DevContext.h"
#include "DevTypes.h"
#include "WorkerThread.h"

namespace quentaris {

// The window's publication step, run in the window's thread while the scanning thread waits. It receives the
// pass's list (valid only during the call; copy what you keep). A window does, in this order: ScanChanged
// against DevLst/DevLstUpd; if changed, DevLst := scan, remember the drop-down's text, refill it from
// BuildSelectList, select, and run CMB_SelectClick (ScanPublication.h).
using TPublishScanFn = std::function<void(const std::vector<TDeviceData>& scan)>;
// The window's step for devices that are there but that this user may not open (FindNoAccessDevices, empty
// when there are none), run in the window's thread right after the publication; valid during the call only.
using TPublishNoAccessFn = std::function<void(const std::vector<TLinkEntry>& noAccess)>;

// Cycle: scan pass, publication in the window's thread, stop check, 250 ms sleep. The stop flag is looked at
// only after a publication, so a stop during the sleep costs one more full pass and publication. The thread
// also ends when the window is gone (a publication can no longer be delivered).
//
// Window wiring (StartScan):
//   auto t = TTrdScanIdent::Create(true, ctx, queue, [this](const auto& scan) { PublishScan(scan); });
//   m_TrdScanIdent = t->Handle();  // the object frees itself; keep only the handle
//   t->SetOnTerminate({});
//   t->Start();
// Stopping: m_TrdScanIdent.SetOnTerminate(handler or {}); m_TrdScanIdent.Terminate(); never wait.
// Only at program exit, once the window is gone and before the context is destroyed, wait for the last
// thread (m_TrdScanIdent.WaitFor with a deadline): it may still be in a pass that uses the context.
//
// While the thread runs it is the only user of ctx's link and identification state.
class TTrdScanIdent final : public TWorkerThread {
 public:
  static constexpr std::chrono::milliseconds kCycleSleep{250};

  static std::shared_ptr<TTrdScanIdent> Create(bool createSuspended, TContext& ctx,
                                               std::shared_ptr<IWindowThread> window, TPublishScanFn publish,
                                               const TClockSleep& clock = {});

  TTrdScanIdent(TContext& ctx, std::shared_ptr<IWindowThread> window, TPublishScanFn publish,
                const TClockSleep& clock);

  // Before Start: each pass then also looks for devices this user may not open, and hands them over.
  void SetOnNoAccess(TPublishNoAccessFn publish) { m_PublishNoAccess = std::move(publish); }

 protected:
  void Execute() override;

 private:
  void ScanDevices();
  void PublishScan();

  TContext& m_Ctx;
  TPublishScanFn m_Publish;
  std::vector<TDeviceData> m_DevLstScan;  // this thread's; read by PublishScan while the thread waits
  TPublishNoAccessFn m_PublishNoAccess;
  std::vector<TLinkEntry> m_NoAccessScan;  // the same
};

}  // namespace quentaris
