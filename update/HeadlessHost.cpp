// The reconnection watch run to its end from a thread that has no window.
#include "HeadlessHost.h"

#include <mutex>

#include <chrono>
#include <optional>

#include "TrdScanIdentRst.h"

namespace quentaris {

int32_t RunReconnectWatch(TContext& ctx, const TDeviceData& target, uint32_t waitMs, TDeviceData* found,
                          const TClockSleep& clock) {
  // The queue belongs to this thread: the watch's target copy and end handler run here, in WaitAndProcess.
  auto queue = std::make_shared<TWindowQueue>();
  struct TResult {
    std::atomic<bool> Found{false};
    std::atomic<int32_t> Idx{-1};
    std::optional<TDeviceData> Record;  // written before Found, read after the end handler
    std::mutex OtherMutex;
    std::optional<TDeviceData> Other;  // the last device under the target's USB strings with another serial
  };
  auto result = std::make_shared<TResult>();
  bool ended = false;
  auto thread = TTrdScanIdentRst::Create(
      true, waitMs, ctx, queue, [target]() -> std::optional<TDeviceData> { return target; },
      [result](const TDeviceData& d) {
        result->Record = d;
        result->Idx = d.Idx;
        result->Found = true;
      },
      clock);
  thread->SetOnOther([result](const TDeviceData& d) {
    const std::lock_guard lock(result->OtherMutex);
    result->Other = d;
  });
  const TThreadHandle handle = thread->Handle();
  thread->SetOnTerminate([&ended] { ended = true; });
  thread->Start();
  thread.reset();
  while (!ended) {
    queue->WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  }
  queue->Close();
  // The end handler is posted as the body's last act; the thread frees itself right after.
  handle.WaitFor(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!result->Found.load()) {
    const std::lock_guard lock(result->OtherMutex);
    if (found != nullptr && result->Other) *found = *result->Other;
    return -1;
  }
  if (found != nullptr && result->Record) *found = *result->Record;
  return result->Idx.load();
}

}  // namespace quentaris
