// quentaris-cli update: choose, ask, run the update sequence on each device (several at once), report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Commands.h"
#include "DevUtils.h"
#include "DeviceChoice.h"
#include "HeadlessHost.h"
#include "JobRunner.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Progress.h"
#include "Unfinished.h"

namespace quentaris::cli {

namespace {

void RunJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
            TProgressBoard& board, const std::atomic<bool>& stop, const TCliEnv& env) {
  const THistoryClock clock;
  board.Start(r.Line);
  TContext ctx;
  PrepareContext(ctx, backend);
  TJobUi ui(board, r.Line, env.QuickWaits);
  ctx.Ui = &ui;
  TUpdateRequest request;
  request.Chosen = r.Device.Data;
  request.Selected = r.Device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  // The claim "now V2.81" is the device's own answer after its last restart, and it must be the carried one.
  request.ExpectedVersion = carried.Version;
  try {
    if (stop) {
      r.Update.FailedStep = TUpdateStep::Interrupted;
    } else {
      // An error thrown once the device was reached is reported at its step and recorded like any failure.
      THeadlessUpdateHost host(ctx, &stop, env.WatchClock);
      r.Ran = true;
      r.Update = RunUpdateSequenceCatching(ctx, host, request);
    }
  } catch (const std::exception& e) {
    r.Ran = false;
    r.Update = TUpdateOutcome{};
    r.Update.FailedStep = TUpdateStep::Identify;
    r.Message = std::string("unexpected error: ") + e.what();
  }
  try {
    ctx.Link.UsbClose(false);
  } catch (...) {
  }
  ctx.Ui = nullptr;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock.Start).count();
  if (r.Update.Ok) {
    r.Outcome = "updated";
    r.Message = r.Update.BackAfterAux ? "now " + ShownVersion(r.Update.SwAfter)
                                      : "updated and both controllers verified, but the device did not answer "
                                        "after its last restart, so its version was not read";
    if (!r.Update.Error.empty()) r.Message += " (" + r.Update.Error + ")";
  } else {
    r.Outcome = r.Update.FailedStep == TUpdateStep::Interrupted ? "interrupted" : "failed";
    r.Exit = ExitCodeFor(r.Update.FailedStep);
    if (r.Message.empty()) r.Message = DescribeFailure(r.Update);
    if (const std::string state = StateAfter(r.Update, r.Device); !state.empty()) r.Message += ". " + state;
  }
  board.Finish(r.Line, r.Update.Ok, r.Message);
  if (r.Ran) {
    std::string error;
    if (!AppendHistory(MakeHistoryEntry("cli", request, r.Update, carried.Version, clock), error)) {
      board.Message("quentaris-cli: warning: update history not written: " + error);
    }
  }
}

bool Confirm(TCliEnv& env, const std::vector<TDeviceResult*>& todo, const TCarried& carried, TFatal& refusal) {
  if (!env.InIsTerminal || env.In == nullptr) {
    refusal = TFatal{ExitRefused,
                     "not asking for confirmation without a terminal: add --yes to update without a question"};
    return false;
  }
  std::string names;
  for (const TDeviceResult* r : todo) names += (names.empty() ? "" : ", ") + DeviceName(r->Device);
  *env.Err << "Update " << todo.size() << (todo.size() == 1 ? " device" : " devices") << " (" << names
           << ") to " << CarriedVersionText(carried)
           << "? Keep them connected and powered until the update has ended. [y/N] " << std::flush;
  std::string answer;
  std::getline(*env.In, answer);
  answer.erase(0, answer.find_first_not_of(" \t"));
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES") return true;
  refusal = TFatal{ExitRefused, "not confirmed; nothing was updated"};
  return false;
}

}  // namespace

int CmdUpdate(const TCliOptions& o, TCliEnv& env) {
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  const TCarried carried = CarriedBuild();

  std::vector<TListedDevice> listed;
  std::vector<TListedDevice> noAccess;
  if (!ListNow(backend, listed, noAccess, fatal)) return Fail(o, env, fatal);
  MarkUnfinished(listed, *env.Err);
  // Devices this user may not open are chosen like the others, in list order, and then fail saying why.
  listed.insert(listed.end(), noAccess.begin(), noAccess.end());
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TListedDevice& a, const TListedDevice& b) { return a.Data.Idx < b.Data.Idx; });

  std::vector<TListedDevice> chosen;
  if (!ChooseDevices(o, listed, chosen, fatal)) return Fail(o, env, fatal);

  // What each chosen device needs.
  std::vector<TDeviceResult> results(chosen.size());
  std::vector<TDeviceResult*> todo;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    TDeviceResult& r = results[i];
    r.Device = chosen[i];
    const TListedDevice& d = r.Device;
    if (d.NoAccess) {
      r.Outcome = "failed";
      r.Exit = ExitIdentify;
      r.Message = NoAccessMessage();
      continue;
    }
    if (!d.Identified) {
      r.Outcome = "failed";
      r.Exit = ExitIdentify;
      r.Message = "did not answer identification (command 37); nothing was programmed";
      continue;
    }
    if (d.Data.IsMobile != carried.IsMobile) {
      r.Outcome = o.All ? "skipped" : "refused";
      r.Exit = o.All ? ExitOk : ExitRefused;
      r.Message = std::string("a ") + VariantName(d.Data.IsMobile) + "; this firmware is for the " +
                  VariantName(carried.IsMobile);
      continue;
    }
    const int slot = FirmwareStatusSlotFor(d.Data.Sw, carried.Version);
    // A half-updated device reports the carried version from its new main controller; it is not up to date.
    if (!o.Force && slot == 23 && !d.Unfinished) {
      r.Outcome = "up-to-date";
      r.Message = "already at " + ShownVersion(d.Data.Sw);
      continue;
    }
    if (!o.Force && slot == 24) {
      r.Outcome = "refused";
      r.Exit = ExitRefused;
      r.Message = "has newer firmware (" + ShownVersion(d.Data.Sw) + ") than " +
                  CarriedVersionText(carried) + "; use --force to install it anyway";
      continue;
    }
    todo.push_back(&r);
  }

  if (o.DryRun) return CmdUpdatePlan(o, env, backend, carried, results, todo);

  TProgressBoard board(*env.Err, env.ErrIsTerminal, env.Color);
  for (auto& r : results) {
    if (r.Outcome.empty()) continue;
    board.Message(DeviceName(r.Device) + ": " + r.Outcome + " - " + r.Message);
  }
  for (const TDeviceResult* r : todo) {
    if (!r->Device.Unfinished) continue;
    board.Message(DeviceName(r->Device) + ": its update of " + r->Device.Unfinished->Time + " did not finish (" +
                  r->Device.Unfinished->FailedStep + "); updating it again");
  }

  bool interrupted = false;
  if (!todo.empty()) {
    TFatal refusal{};
    if (!o.Yes && !Confirm(env, todo, carried, refusal)) {
      for (TDeviceResult* r : todo) {
        r->Outcome = "refused";
        r->Exit = ExitRefused;
        r->Message = refusal.Message;
      }
      todo.clear();
      if (!o.Json) *env.Err << "quentaris-cli: " << refusal.Message << '\n';
    }
  }
  if (!todo.empty()) {
    for (TDeviceResult* r : todo) r->Line = board.Add(DeviceName(r->Device));
    RunJobsInParallel(todo.size(), o.Jobs, env, board, [&](std::size_t k, const std::atomic<bool>& stop) {
      RunJob(*todo[k], backend, carried, board, stop, env);
    });
    // A stop asked for once the last safe point was behind a device lets that device finish; only devices
    // that did stop count as interrupted.
    interrupted = std::any_of(todo.begin(), todo.end(),
                              [](const TDeviceResult* r) { return r->Outcome == "interrupted"; });
  }

  int exit = ExitOk;
  for (const auto& r : results) {
    if (exit == ExitOk && r.Exit != ExitOk) exit = r.Exit;
  }
  if (interrupted) exit = ExitInterrupted;

  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(ResultJson(r, carried));
    *env.Out << Dump(nlohmann::json{{"carried_version", CarriedVersionText(carried)},
                          {"devices", list},
                          {"exit_code", exit}},
                     true)
             << '\n';
  } else {
    WriteResultsText(*env.Out, results);
  }
  return exit;
}


}  // namespace quentaris::cli
