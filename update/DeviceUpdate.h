// One device's whole update without a window: the sequence, its record in the history, its outcome in words.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DeviceList.h"
#include "DeviceWords.h"
#include "History.h"
#include "UpdateSequence.h"
#include "WorkerThread.h"

namespace quentaris {

// A fresh context on that link, as every command and job uses it.
void PrepareContext(TContext& ctx, const std::shared_ptr<ILinkBackend>& backend);

// What a front end sees of one device's update while it runs, from the job's thread. Nothing here may wait
// on a reader or a disk: the device is being programmed meanwhile.
class IDeviceUpdateWatch {
 public:
  virtual ~IDeviceUpdateWatch() = default;
  virtual void Stage(TUpdateStage stage, int percent) = 0;
  virtual void Progress(TUpdateStage stage, int percent) = 0;
  // Something went wrong beside the update ("update history not written: ..."); the update goes on.
  virtual void Warning(const std::string& text) = 0;
};

struct TDeviceUpdateSettings {
  std::string HistoryStore;  // where the attempt is recorded, before the first change and at its end
  std::string FrontEnd = "cli";
  // Tests: programming waits that cost nothing, and the watch's clock (NewWatchClock: one per job).
  bool QuickWaits = false;
  TClockSleep WatchClock;
  std::function<TClockSleep()> NewWatchClock;
};

struct TDeviceUpdate {
  std::string Outcome;  // updated, failed, interrupted
  std::string Message;
  bool Ran = false;  // the sequence ran (it may have reached the device)
  // The attempt ended with a restart of the device that it did not wait to see end (a failed verification of
  // the auxiliary controller restarts it): the device may be off the bus for a while yet. False when the
  // update waited for its device's return itself, whether it came back or not.
  bool EndedRestarting = false;
  TUpdateOutcome Update;
  double Seconds = 0;
  // The attempt as recorded in the history (when it ran): what the journal gets too.
  std::optional<THistoryEntry> Record;
};

// Updates the device (its identified record, or one held in a bootloader) to the carried firmware. A stop
// asked for before the device's last safe point ends it there.
TDeviceUpdate RunDeviceUpdate(const TListedDevice& device, const std::shared_ptr<ILinkBackend>& backend,
                              const TCarried& carried, IDeviceUpdateWatch& watch, const std::atomic<bool>& stop,
                              const TDeviceUpdateSettings& settings);

}  // namespace quentaris
