// What verify and read share: the rules before a device is read, the jobs over the read sequence, exit codes.
#include "ReadJobs.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "HeadlessHost.h"
#include "HistoryStore.h"
#include "JobRunner.h"
#include "OutputJson.h"
#include "Unfinished.h"

namespace quentaris::cli {

namespace {

// Takes devices from choice to reported result, with all that is known of one device kept in its
// TReadJobResult. ListForReading gathers the candidates, and MayRead fills in the result of a
// device that must not be read. RunReadJobs gives each remaining one a row on the board and a
// RunReadJob call, which runs the read sequence, words the result through OutcomeOf and reports it
// to the board, the events and, for a verify, the history. Jobs share the board, the link backend
// and the stop flag. The event writers and CommandExitCode need results whose outcome is already
// set.
std::string OutcomeOf(const TReadOutcome& o, bool compare) {
  if (o.Steps.Ok) return compare ? "matches" : "read";
  if (o.Main.Result == TReadResult::ReadFailed || o.Aux.Result == TReadResult::ReadFailed) return "read-failed";
  switch (o.Steps.FailedStep) {
    case TUpdateStep::VerifyMain:
    case TUpdateStep::VerifyAux: return "differs";
    case TUpdateStep::Interrupted: return "interrupted";
    default: return "failed";
  }
}

void RunReadJob(TReadJobResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
                bool compare, TProgressBoard& board, const std::atomic<bool>& stop, const TCliEnv& env,
                const std::function<void(TReadJobResult& r)>& after, TEventWriter* events) {
  r.Clock = THistoryClock{};
  board.Start(r.Line);
  TContext ctx;
  PrepareContext(ctx, backend);
  TJobUi ui(board, r.Line, env.QuickWaits, events, IdsOf(r.Device));
  ctx.Ui = &ui;
  TUpdateRequest request;
  request.Chosen = r.Device.Data;
  request.Selected = r.Device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  try {
    // A stop may come while this job still waits for its turn. The read sequence is then not run,
    // and Ran stays false, which keeps the device out of the history.
    if (stop) {
      r.Read.Steps.FailedStep = TUpdateStep::Interrupted;
    } else {
      THeadlessUpdateHost host(ctx, &stop, env.NewWatchClock ? env.NewWatchClock() : env.WatchClock);
      r.Read = RunReadSequence(ctx, host, request, compare);
      r.Ran = true;
    }
  } catch (const std::exception& e) {
    // An exception from the sequence ends here as this device's failure instead of leaving the
    // job. The message set now survives, because the general wording further down fills in only an
    // empty one.
    r.Read = TReadOutcome{};
    r.Read.Steps.FailedStep = TUpdateStep::Identify;
    r.Message = std::string("unexpected error: ") + e.what();
  }
  try {
    ctx.Link.UsbClose(false);
  } catch (...) {
  }
  // ui is declared after ctx and so is destroyed before it; ctx must not keep a pointer to it.
  ctx.Ui = nullptr;
  r.Outcome = OutcomeOf(r.Read, compare);
  r.Exit = ExitCodeFor(r.Read);
  if (r.Message.empty()) r.Message = DescribeReadOutcome(r.Read);
  // A difference against an image of another version is expected; say which versions met.
  const std::string now = ShownVersion(r.Read.Steps.Identified.Sw);
  if (compare && r.Outcome == "differs" && now != CarriedVersionText(carried)) {
    r.Message += " (the device reports " + now + ", the carried firmware is " + CarriedVersionText(carried) + ")";
  }
  // Called before the board and the events get the result, so whatever it changes in r shows up in
  // both, and its time counts in Seconds.
  if (after) after(r);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.Clock.Start).count();
  board.Finish(r.Line, r.Exit == ExitOk, r.Outcome + ": " + r.Message);
  if (events != nullptr) events->Outcome(r.Device.Data.SN, ReadResultJson(r, carried, compare));
  if (r.Ran && compare) {
    std::string error;
    if (!AppendHistory(MakeVerifyHistoryEntry("cli", request, r.Read, carried.Version, r.Clock), error,
                       env.HistoryStore)) {
      board.Message("quentaris-cli: warning: update history not written: " + error);
    }
  }
}

}  // namespace

bool ListForReading(const std::shared_ptr<ILinkBackend>& backend, std::vector<TListedDevice>& listed,
                    TFatal& fatal) {
  std::vector<TListedDevice> noAccess;
  if (!ListNow(backend, listed, noAccess, fatal)) return false;
  // Joined and put back in Idx order: with devices 0 and 2 open to this user and 1 not, the list
  // becomes 0, 1, 2.
  listed.insert(listed.end(), noAccess.begin(), noAccess.end());
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TListedDevice& a, const TListedDevice& b) { return a.Data.Idx < b.Data.Idx; });
  return true;
}

// The order of the tests picks the message: a device held in a bootloader is also not identified,
// so it has to be caught before the plain identification failure. When the result is true, r is
// left as it was for the job to fill.
bool MayRead(const TCliOptions& o, const TCarried& carried, TReadJobResult& r, bool compare) {
  const TListedDevice& d = r.Device;
  if (d.NoAccess) {
    r.Outcome = "failed";
    r.Exit = ExitIdentify;
    r.Message = std::string("this user may not open the device (no access); nothing was read. Fix: ") + kNoAccessFix;
    return false;
  }
  // Held in a bootloader: a controller's firmware is incomplete, which is all a verify needs to know; the read
  // back goes through the firmware's restart commands, so nothing is read, and the note says what finishes it.
  if (!d.Identified && d.Bootloader != TBootloader::None) {
    const std::string note = BootloaderNote(d, carried);
    // Relies on the note starting with the device's name and a two-character separator: with a
    // name of 10 characters the text is taken from position 12. A note shorter than that would
    // make substr throw.
    const std::string what = note.substr(DeviceName(d).size() + 2);
    r.Outcome = compare ? "differs" : "failed";
    r.Exit = compare ? ExitDiffers : ExitReadFailed;
    r.Message = compare ? what + " (nothing was read)"
                        : "nothing was read: " + what + (what.find("run `") != std::string::npos ? ", then read it" : "");
    return false;
  }
  if (!d.Identified) {
    r.Outcome = "failed";
    r.Exit = ExitIdentify;
    r.Message = "did not answer identification (command 37); nothing was read";
    return false;
  }
  // The ranges read and the images compared are those of this build's variant.
  if (d.Data.IsMobile != carried.IsMobile) {
    // With --all a device of the other variant counts as success, so a mixed set of devices does
    // not fail the command; one chosen by name does.
    r.Outcome = o.All ? "skipped" : "refused";
    r.Exit = o.All ? ExitOk : ExitRefused;
    r.Message = std::string("a ") + VariantName(d.Data.IsMobile) + "; this program's firmware is for the " +
                VariantName(carried.IsMobile);
    return false;
  }
  return true;
}

void RunReadJobs(const TCliOptions& o, TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                 const TCarried& carried, bool compare, const std::vector<TReadJobResult*>& todo,
                 TProgressBoard& board, const std::function<void(TReadJobResult& r)>& after,
                 TEventWriter* events) {
  for (TReadJobResult* r : todo) r->Line = board.Add(DeviceName(r->Device));
  RunJobsInParallel(
      todo.size(), o.Jobs, env, board,
      [&](std::size_t k, const std::atomic<bool>& stop) {
        RunReadJob(*todo[k], backend, carried, compare, board, stop, env, after, events);
      },
      kReadFirstPress);
}

void WriteRefusedReadEvents(TEventWriter& events, const std::vector<TReadJobResult>& results,
                            const std::vector<TReadJobResult*>& todo, const TCarried& carried, bool compare) {
  for (const TReadJobResult& r : results) {
    if (std::find(todo.begin(), todo.end(), &r) == todo.end()) {
      events.Outcome(r.Device.Data.SN, ReadResultJson(r, carried, compare));
    }
  }
}

void WriteReadSummary(TEventWriter& events, const std::vector<TReadJobResult>& results, int exitCode) {
  std::map<std::string, int> counts;
  for (const TReadJobResult& r : results) ++counts[r.Outcome];
  events.Summary(counts, exitCode);
}

int CommandExitCode(const std::vector<TReadJobResult>& results) {
  // An interruption outranks failures earlier in the list: a device that differs followed by an
  // interrupted one gives ExitInterrupted, not ExitDiffers.
  const bool interrupted =
      std::any_of(results.begin(), results.end(), [](const TReadJobResult& r) { return r.Outcome == "interrupted"; });
  if (interrupted) return ExitInterrupted;
  for (const auto& r : results) {
    if (r.Exit != ExitOk) return r.Exit;
  }
  return ExitOk;
}

}  // namespace quentaris::cli
