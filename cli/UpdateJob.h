// One device's update as the update and station commands run it: progress to the board and the events,
// the outcome in words, the history record.
#pragma once

#include <atomic>
#include <memory>

#include "CliCommon.h"
#include "EventWriter.h"
#include "Progress.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// Runs the update sequence on r.Device (its identified record) and fills in r; the board's row r.Line shows
// it. Events may be null. A stop asked for before the device's last safe point ends it there.
void RunUpdateJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
                  TProgressBoard& board, TEventWriter* events, const std::atomic<bool>& stop,
                  const TCliEnv& env);

}  // namespace quentaris::cli
