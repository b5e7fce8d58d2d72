// The scanning thread's cycle, scan pass and hand-over of the pass to the window.
#include "TrdScanIdent.h"

#include <utility>

#include "DevUtils.h"
#include "ScanPublication.h"

namespace quentaris {

std::shared_ptr<TTrdScanIdent> TTrdScanIdent::Create(bool createSuspended, TContext& ctx,
                                                     std::shared_ptr<IWindowThread> window,
                                                     TPublishScanFn publish, const TClockSleep& clock) {
  auto thread = std::make_shared<TTrdScanIdent>(ctx, std::move(window), std::move(publish), clock);
  if (!createSuspended) {
    thread->Start();
  }
  return thread;
}

TTrdScanIdent::TTrdScanIdent(TContext& ctx, std::shared_ptr<IWindowThread> window, TPublishScanFn publish,
                             const TClockSleep& clock)
    : TWorkerThread(std::move(window), clock), m_Ctx(ctx), m_Publish(std::move(publish)) {}

void TTrdScanIdent::Execute() {
  for (;;) {
    ScanDevices();
    if (!Synchronize([this] { PublishScan(); })) {
      return;  // the window is gone: nobody left to publish to
    }
    if (Terminated()) {
      return;
    }
    Sleep(kCycleSleep);
  }
}

void TTrdScanIdent::ScanDevices() {
  m_DevLstScan.clear();
  UsbLink& link = m_Ctx.Link;

  // Devices this user may not open are never identified; they are only told about.
  if (m_PublishNoAccess && !FindNoAccessDevices(link, m_NoAccessScan)) m_NoAccessScan.clear();

  uint32_t count = 0;
  if (!CountDevices(link, count)) {
    return;
  }

  for (uint32_t i = 0; i < count; ++i) {
    // A fresh record per index: identification leaves fields it has no reading for alone (Battery of a
    // device without one), and a record shared across the pass would hand them the device before's values.
    TDeviceData work;
    try {
      if (link.UsbDescriptionByIndex(i, work.Name) != FT_OK) {
        continue;
      }
      if (!IsQuentarisDescription(work.Name)) {
        continue;
      }
      if (link.UsbSerialByIndex(i, work.SN) != FT_OK) {
        continue;
      }
    } catch (...) {
      continue;
    }

    work.Idx = static_cast<int32_t>(i);
    if (!TryIdentify(m_Ctx, work)) {
      continue;
    }
    if (work.SNS.empty()) {
      continue;
    }
    work.IOutCal = m_Ctx.LastIOutCal;
    m_DevLstScan.push_back(work);
  }
}

void TTrdScanIdent::PublishScan() {
  if (m_Publish) {
    m_Publish(m_DevLstScan);
  }
  if (m_PublishNoAccess) {
    m_PublishNoAccess(m_NoAccessScan);
  }
}

}  // namespace quentaris
