// One device's update as the update command runs it: progress to the board and the events, the exit code,
// the journal record.
#pragma once

#include <atomic>
#include <memory>

#include "CliCommon.h"
#include "DeviceUpdate.h"
#include "EventWriter.h"
#include "Journal.h"
#include "Progress.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// The core update's settings from the command's environment (history store, test clocks).
TDeviceUpdateSettings UpdateSettings(const TCliEnv& env);

// The core's outcome into the command's result, with its exit code.
void FillResult(TDeviceResult& r, TDeviceUpdate&& done);

// Runs the update on r.Device (its identified record) and fills in r; the board's row r.Line shows it.
// Events may be null. A stop asked for before the device's last safe point ends it there. The journal
// record goes to journal when given (its own thread), else it is sent from here.
void RunUpdateJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
                  TProgressBoard& board, TEventWriter* events, const std::atomic<bool>& stop,
                  const TCliEnv& env, TJournalQueue* journal = nullptr);

}  // namespace quentaris::cli
