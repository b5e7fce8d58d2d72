// What verify and read share: which chosen devices they read, and one job per device over the read sequence.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "EventWriter.h"
#include "History.h"
#include "Progress.h"
#include "VerifySequence.h"

namespace quentaris::cli {

// The outcome of one device in a verify or read command, as the writers report it.
struct TReadJobResult {
  TListedDevice Device;
  // matches, differs, read, read-failed, refused, skipped, failed, interrupted
  std::string Outcome;
  int Exit = ExitOk;
  std::string Message;
  bool Ran = false;
  TReadOutcome Read;
  THistoryClock Clock;  // when its job began
  double Seconds = 0;
  std::size_t Line = 0;
  std::vector<std::string> Files;  // read: the files written
};

// The devices to choose from, as the update lists them: those this user may not open among the others, in
// list order, so that choosing one of them ends in a message that says why. False (fatal set) when the
// driver cannot list them.
bool ListForReading(const std::shared_ptr<ILinkBackend>& backend, std::vector<TListedDevice>& listed,
                    TFatal& fatal);

// The rules before a device is read: this user may open it, it answered identification and is of this
// build's variant (with --all a device of the other variant is skipped, else refused). True when it is to be read; else r says why.
bool MayRead(const TCliOptions& o, const TCarried& carried, TReadJobResult& r, bool compare);

// What the first Ctrl-C says while devices are being read.
inline constexpr const char* kReadFirstPress =
    "Stopping now leaves the device in its bootloader until it is restarted. The check goes on; press Ctrl-C "
    "again within 5 s to stop at the next safe point.";

// Reads every device in todo, o.Jobs at a time, with live progress on the board; compare checks them against
// the carried images. after(r) runs in the job's thread once its device has been read.
// events, when given, get each job's stages, progress and outcome.
void RunReadJobs(const TCliOptions& o, TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                 const TCarried& carried, bool compare, const std::vector<TReadJobResult*>& todo,
                 TProgressBoard& board, const std::function<void(TReadJobResult& r)>& after,
                 TEventWriter* events = nullptr);

// The --events of a verify or read: before the jobs, the outcomes of the devices refused before any job (the
// jobs write their own); at the end, the summary with the count of each outcome.
void WriteRefusedReadEvents(TEventWriter& events, const std::vector<TReadJobResult>& results,
                            const std::vector<TReadJobResult*>& todo, const TCarried& carried, bool compare);
void WriteReadSummary(TEventWriter& events, const std::vector<TReadJobResult>& results, int exitCode);

// The command's exit code: the first device (in list order) that did not succeed, 12 when any was interrupted.
int CommandExitCode(const std::vector<TReadJobResult>& results);

}  // namespace quentaris::cli
