// quentaris-cli update: choose, ask, run the update sequence on each device (several at once), report.
#include <algorithm>
#include <atomic>
#include <map>

#include "Commands.h"
#include "DevUtils.h"
#include "DeviceChoice.h"
#include "NoDevice.h"
#include "EventWriter.h"
#include "JobRunner.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Progress.h"
#include "Unfinished.h"
#include "Journal.h"
#include "UpdateJob.h"

namespace quentaris::cli {

namespace {

bool Confirm(TCliEnv& env, const std::vector<TDeviceResult*>& todo, const TCarried& carried, TFatal& refusal) {
  if (!env.InIsTerminal || env.In == nullptr) {
    refusal = TFatal{ExitRefused,
                     "not asking for confirmation without a terminal: add --yes to update without a question"};
    return false;
  }
  const std::string to = CarriedVersionText(carried);
  const char* arrow = Arrow(env.Unicode);
  // One version change for all when they share it, else each device's own.
  // A device held in a bootloader reports no version: its firmware is incomplete.
  auto before = [](const TDeviceResult* r) {
    return r->Device.Identified ? ShownVersion(r->Device.Data.Sw) : std::string("incomplete firmware");
  };
  const bool sameBefore = std::all_of(todo.begin(), todo.end(),
                                      [&](const TDeviceResult* r) { return before(r) == before(todo.front()); });
  std::string names;
  for (const TDeviceResult* r : todo) {
    names += (names.empty() ? "" : ", ") + DeviceName(r->Device);
    if (!sameBefore) names += ": " + before(r) + " " + arrow + " " + to;
  }
  if (sameBefore) names += ": " + before(todo.front()) + " " + arrow + " " + to;
  *env.Err << "Update " << todo.size() << (todo.size() == 1 ? " device" : " devices") << " (" << names
           << ")? Keep " << (todo.size() == 1 ? "it" : "them")
           << " connected and powered until the update has ended. [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(*env.In, answer)) {
    // Ctrl-D: the terminal shows no newline after the question; whatever follows starts on a line of its own.
    *env.Err << '\n';
  }
  answer.erase(0, answer.find_first_not_of(" \t"));
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES") return true;
  refusal = TFatal{ExitRefused, "not confirmed; nothing was updated"};
  return false;
}

}  // namespace

int CmdUpdate(const TCliOptions& o, TCliEnv& env) {
  // A plan is one document, not a run that happens: there is nothing to stream.
  if (o.Events && o.DryRun) {
    return Fail(o, env, TFatal{ExitUsage, "--events reports a run as it happens; --dry-run runs nothing: use "
                                          "--dry-run --json for the plan as a document"});
  }
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  const TCarried carried = CarriedBuild();

  std::vector<TListedDevice> listed;
  std::vector<TListedDevice> noAccess;
  if (!ListNow(backend, listed, noAccess, fatal)) return Fail(o, env, fatal);
  MarkUnfinished(listed, env.HistoryStore, *env.Err);
  // Devices this user may not open are chosen like the others, in list order, and then fail saying why.
  listed.insert(listed.end(), noAccess.begin(), noAccess.end());
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TListedDevice& a, const TListedDevice& b) { return a.Data.Idx < b.Data.Idx; });

  std::vector<TListedDevice> chosen;
  if (!ChooseDevices(o, listed, chosen, fatal)) {
    if (listed.empty()) fatal = NoDeviceFailure(o, env, backend, "update");
    return Fail(o, env, fatal);
  }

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
    if (!d.Identified && d.Bootloader == TBootloader::None) {
      r.Outcome = "failed";
      r.Exit = ExitIdentify;
      r.Message = "did not answer identification (command 37), nor a read in either controller's bootloader; "
                  "nothing was programmed";
      continue;
    }
    if (!d.Identified) {
      // Held in a bootloader: its USB description is all that tells its variant.
      const std::optional<bool> variant = VariantOfDescription(d.Data.Name);
      if (!variant) {
        r.Outcome = "refused";
        r.Exit = ExitRefused;
        r.Message = "is in its bootloader, and its USB description \"" + d.Data.Name +
                    "\" names neither variant, so which firmware it needs is unknown; nothing was programmed";
        continue;
      }
      r.Device.Data.IsMobile = *variant;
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
    if (!o.Force && d.Identified && slot == 23 && !d.Unfinished && d.HistoryUnknown.empty()) {
      r.Outcome = "up-to-date";
      r.Message = "already at " + ShownVersion(d.Data.Sw);
      continue;
    }
    // Only the history could tell it from an up-to-date device: nobody knows, so it is not changed without
    // --force, and the refusal shows in the exit code even with --all.
    if (!o.Force && HistoryLeavesUnknown(d, carried)) {
      r.Outcome = "refused";
      r.Exit = ExitRefused;
      r.Message = HistoryUnknownNote(d, carried).substr(DeviceName(d).size() + 2);
      continue;
    }
    if (!o.Force && NeedsForce(d.Data, d.Identified, carried.Version)) {
      r.Outcome = "refused";
      r.Exit = ExitRefused;
      r.Message = "has newer firmware (" + ShownVersion(d.Data.Sw) + ") than " + CarriedVersionText(carried);
      r.Message += d.Unfinished ? ", and its update of " + d.Unfinished->Time + " did not finish; run `" +
                                      UpdateCommandFor(d, carried.Version) + "` to install " +
                                      CarriedVersionText(carried) + " and finish it"
                                : "; use --force to install it anyway";
      continue;
    }
    todo.push_back(&r);
  }

  if (o.DryRun) return CmdUpdatePlan(o, env, backend, carried, results, todo);

  TProgressBoard board(*env.Err, BoardOptions(o, env));
  std::unique_ptr<TEventWriter> events;
  if (o.Events) events = std::make_unique<TEventWriter>(*env.Out, env.OutQueue);
  for (auto& r : results) {
    if (r.Outcome.empty()) continue;
    board.Message(DeviceName(r.Device) + ": " + r.Outcome + " - " + r.Message, true);
  }
  for (const TDeviceResult* r : todo) {
    if (const std::string note = BootloaderNote(r->Device, carried); !note.empty()) {
      board.Message(DeviceName(r->Device) + ": in its " +
                    (r->Device.Bootloader == TBootloader::Main ? "main" : "auxiliary") +
                    " controller's bootloader, its firmware is incomplete; finishing its update");
      continue;
    }
    if (!r->Device.Unfinished) continue;
    board.Message(DeviceName(r->Device) + ": " + UnfinishedWhy(*r->Device.Unfinished, true) + "; updating it again");
  }

  bool interrupted = false;
  std::size_t declined = 0;
  std::string declinedWhy;
  if (!todo.empty()) {
    TFatal refusal{};
    if (!o.Yes && !Confirm(env, todo, carried, refusal)) {
      for (TDeviceResult* r : todo) {
        r->Outcome = "refused";
        r->Exit = ExitRefused;
        r->Message = refusal.Message;
      }
      declined = todo.size();
      declinedWhy = refusal.Message;
      todo.clear();
      // One line for all the devices the answer was about, however many.
      if (!o.Json) {
        *env.Err << "quentaris-cli: " << refusal.Message
                 << (declined > 1 ? " (" + std::to_string(declined) + " devices)" : std::string()) << '\n';
      }
    }
  }
  if (events) {
    for (const auto& r : results) {
      if (!r.Outcome.empty()) events->Outcome(r, carried);
    }
  }
  if (!todo.empty()) {
    for (TDeviceResult* r : todo) r->Line = board.Add(DeviceName(r->Device));
    // The journal's records go from a thread of their own: a slow journal holds up no device.
    TJournalQueue journal(
        [&board](const std::string& error) {
          board.Message("quentaris-cli: warning: journal record not written: " + error);
        },
        env.JournalSend);
    RunJobsInParallel(todo.size(), o.Jobs, env, board, [&](std::size_t k, const std::atomic<bool>& stop) {
      RunUpdateJob(*todo[k], backend, carried, board, events.get(), stop, env, &journal);
      if (events) events->Outcome(*todo[k], carried);
    });
    journal.Close(std::chrono::steady_clock::now() + std::chrono::seconds(2));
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

  if (events) {
    std::map<std::string, int> counts = OutcomeCounts();
    for (const auto& r : results) ++counts[r.Outcome];
    events->Summary(counts, exit);
  } else if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(ResultJson(r, carried));
    *env.Out << Dump(nlohmann::json{{"carried_version", CarriedVersionText(carried)},
                          {"devices", list},
                          {"exit_code", exit}},
                     true)
             << '\n';
  } else {
    // The devices the declined question was about were said in one line on standard error already.
    std::vector<TDeviceResult> shown;
    for (const auto& r : results) {
      if (declined == 0 || r.Outcome != "refused" || r.Message != declinedWhy) shown.push_back(r);
    }
    WriteResultsText(*env.Out, shown);
  }
  return exit;
}

}  // namespace quentaris::cli
