// quentaris-cli station: updates every device plugged in, once per plug, until Ctrl-C or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Commands.h"
#include "DevUtils.h"
#include "EventWriter.h"
#include "History.h"
#include "HistoryStore.h"
#include "OutputJson.h"
#include "OutputQueue.h"
#include "OutputText.h"
#include "ProgramVersion.h"
#include "ScanPublication.h"
#include "SimSchedule.h"
#include "StationConfig.h"
#include "StationLoop.h"
#include "StationMetrics.h"
#include "StationReport.h"
#include "TrdScanIdent.h"
#include "Unfinished.h"
#include "UpdateJob.h"

namespace quentaris::cli {

namespace {

using TTime = std::chrono::steady_clock::time_point;

// The pause between two looks at the bus: the window's scanning thread's.
constexpr std::chrono::milliseconds kCycle = TTrdScanIdent::kCycleSleep;
// How often the counters of Ctrl-C and the other signals are looked at between two passes.
constexpr std::chrono::milliseconds kSignalLook{100};
// A device just plugged in may need a moment before it answers.
constexpr int kIdentifyTries = 4;
constexpr std::chrono::milliseconds kIdentifyRetry{500};

// The history's word on a device: whether its last update was begun and not completed (its new main
// controller may report the carried version already, and it is updated all the same), or that nobody knows
// because the history cannot be read.
THistoryWord HistoryWordFor(const std::string& historyPath, const TListedDevice& device) {
  THistoryWord word;
  std::string error;
  word.Readable = FindUnfinishedIn(historyPath, device.Identified ? device.Data.SNS : std::string(), device.Data.SN,
                                   word.Unfinished, error);
  return word;
}

// The devices on the bus by description and USB serial number, from one enumeration and without opening any:
// a device being updated must not be disturbed, and the listing costs next to nothing while the station
// waits. With ports given, only the devices plugged into them.
bool ListUsb(UsbLink& link, const std::vector<std::string>& ports, std::vector<TUsbPresence>& out) {
  out.clear();
  std::vector<TLinkEntry> entries;
  try {
    if (link.UsbSnapshot(entries) != FT_OK) return false;
  } catch (...) {
    return false;
  }
  for (TLinkEntry& e : entries) {
    if (e.Status != FT_OK || !IsQuentarisDescription(e.Description)) continue;
    if (!ports.empty() && std::find(ports.begin(), ports.end(), e.PortPath) == ports.end()) continue;
    TUsbPresence u;
    u.Name = e.Description;
    u.Sn = e.Serial;
    u.Entry = std::move(e);
    out.push_back(std::move(u));
  }
  return true;
}

// Identification of a device just plugged in, found by its USB serial number wherever the driver lists it.
TListedDevice IdentifyArrival(const std::shared_ptr<ILinkBackend>& backend, const std::string& name,
                              const std::string& sn, const TClockSleep& clock) {
  TContext ctx;
  PrepareContext(ctx, backend);
  // The open checks that it got this very device: indexes move while other devices restart.
  ctx.Link.ExpectDevice(name, sn);
  TListedDevice d;
  d.Data.Name = name;
  d.Data.SN = sn;
  for (int attempt = 0; attempt < kIdentifyTries && !d.Identified; ++attempt) {
    if (attempt > 0) clock.Sleep(kIdentifyRetry);
    TDeviceData work;
    work.Name = name;
    work.SN = sn;
    work.Idx = FindListed(ctx.Link, name, sn);
    if (work.Idx < 0) continue;
    if (TryIdentify(ctx, work) && !work.SNS.empty()) {
      d.Data = work;
      d.Identified = true;
      d.BatteryReported = ReportsBattery(ctx);
    }
  }
  // A device that answers no identification may be held in a bootloader (an update cut short, then a power
  // cycle): reads that change nothing tell, and such a device is finished from there.
  if (!d.Identified) {
    d.Data.Idx = FindListed(ctx.Link, name, sn);
    if (d.Data.Idx >= 0) d.Bootloader = ProbeBootloaderAt(ctx, d.Data.Idx);
    if (d.Bootloader != TBootloader::None) d.Data.IsMobile = VariantOfDescription(name).value_or(d.Data.IsMobile);
  }
  ctx.Link.ClearExpected();
  try {
    ctx.Link.UsbClose(false);
  } catch (...) {
  }
  return d;
}

std::string Totals(const std::map<std::string, int>& t) {
  std::string text = "Totals: " + std::to_string(t.at("updated")) + " updated, " +
                     std::to_string(t.at("failed")) + " failed, " + std::to_string(t.at("up-to-date")) +
                     " up to date, " + std::to_string(t.at("skipped")) + " skipped";
  if (t.at("interrupted") > 0) text += ", " + std::to_string(t.at("interrupted")) + " interrupted";
  if (t.at("not-started") > 0) text += ", " + std::to_string(t.at("not-started")) + " not started";
  return text;
}

class TStation {
 public:
  TStation(const TCliOptions& o, TCliEnv& env, std::shared_ptr<ILinkBackend> backend, TCarried carried,
           std::optional<TSimSchedule> schedule, TOutputQueue* eventsFile)
      : m_O(o),
        m_Env(env),
        m_Backend(std::move(backend)),
        m_Carried(std::move(carried)),
        m_Clock(env.StationClock.OrReal()),
        m_Schedule(std::move(schedule)),
        m_Board(*env.Err, BoardOptions(o, env)),
        m_Loop(Rules(o, env, m_Carried)) {
    if (eventsFile != nullptr) {
      // The file gets a writer thread of its own, as standard output has: a slow disk holds up nothing.
      m_Events = std::make_unique<TEventWriter>(*env.Out, eventsFile);
      m_EventsToFile = true;
    } else if (o.Events) {
      m_Events = std::make_unique<TEventWriter>(*env.Out, env.OutQueue);
    }
  }

  int Run();

 private:
  static TStationRules Rules(const TCliOptions& o, const TCliEnv& env, const TCarried& carried) {
    TStationRules rules;
    rules.BuildIsMobile = carried.IsMobile;
    rules.Carried = carried.Version;
    rules.Force = o.Force;
    rules.Jobs = o.Jobs;
    rules.History = [path = env.HistoryStore](const TListedDevice& d) { return HistoryWordFor(path, d); };
    return rules;
  }

  void Spawn(std::function<void()> body);
  void JoinFinished(bool all);
  void StartIdentification(std::size_t id);
  void StartUpdate(std::size_t id);
  // Under m_Mutex: a device got its outcome (update or status).
  void Record(const TDeviceResult& r, std::size_t id);
  // No more devices; running updates stop at their next safe point, or (stopUpdates false) finish.
  void RequestStop(const std::string& why, bool stopUpdates = true);
  void WatchSignals();
  void ShowFooter();
  // A report that cannot be written is said at once, and again in the footer while rows wait.
  void WatchReport();
  // At the start: the history unreadable is said once, as list and update say it.
  void CheckHistory();
  void Wait();
  int Summary();
  // A station that cannot start still ends its events with a summary.
  int FailAtStart(const TFatal& fatal);

  const TCliOptions& m_O;
  TCliEnv& m_Env;
  std::shared_ptr<ILinkBackend> m_Backend;
  TCarried m_Carried;
  TClockSleep m_Clock;
  std::optional<TSimSchedule> m_Schedule;
  TProgressBoard m_Board;
  std::unique_ptr<TEventWriter> m_Events;
  bool m_EventsToFile = false;  // the events go to --events-file; standard output has the usual summary
  // Metrics: fed where the station records (METRICS: marks each call).
  std::unique_ptr<TStationMetrics> m_Metrics;
  std::size_t m_DroppedCounted = 0;  // events dropped that the metrics have counted
  std::unique_ptr<TStationReport> m_Report;

  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_Woken = false;
  TStationLoop m_Loop;
  std::map<std::size_t, std::size_t> m_Rows;       // device id -> board row
  std::map<std::size_t, std::string> m_StartedAt;  // device id -> UTC of its arrival
  std::vector<TDeviceResult> m_Results;

  struct TJob {
    std::thread Thread;
    bool Done = false;
  };
  std::list<TJob> m_Jobs;  // guarded by m_Mutex (Done); threads joined by the loop's thread
  std::atomic<bool> m_StopUpdates{false};
  bool m_Stopping = false;
  int m_InterruptsSeen = 0;
  int m_TermsSeen = 0;
  int m_HangupsSeen = 0;
  bool m_ReportFailingShown = false;
  bool m_ReportEverFailed = false;
};

void TStation::Spawn(std::function<void()> body) {
  std::lock_guard lock(m_Mutex);
  m_Jobs.emplace_back();
  TJob* job = &m_Jobs.back();
  job->Thread = std::thread([this, job, body = std::move(body)] {
    body();
    std::lock_guard done(m_Mutex);
    job->Done = true;
    m_Woken = true;
    m_Wake.notify_all();
  });
}

void TStation::JoinFinished(bool all) {
  std::unique_lock lock(m_Mutex);
  if (all)
    m_Wake.wait(lock, [this] {
      return std::all_of(m_Jobs.begin(), m_Jobs.end(), [](const TJob& j) { return j.Done; });
    });
  std::list<TJob> finished;
  for (auto it = m_Jobs.begin(); it != m_Jobs.end();) {
    auto next = std::next(it);
    if (it->Done) finished.splice(finished.end(), m_Jobs, it);
    it = next;
  }
  lock.unlock();
  for (TJob& j : finished) j.Thread.join();
}

void TStation::StartIdentification(std::size_t id) {
  std::string name;
  std::string sn;
  bool noAccess = false;
  {
    std::lock_guard lock(m_Mutex);
    const TStationDevice* d = m_Loop.Device(id);
    name = d->Device.Data.Name;
    sn = d->Device.Data.SN;
    noAccess = d->Device.NoAccess;
  }
  Spawn([this, id, name, sn, noAccess] {
    // A device this user may not open is not tried: the fix is the user's (the failure says which).
    const TListedDevice identified = noAccess ? TListedDevice{} : IdentifyArrival(m_Backend, name, sn, m_Clock);
    std::lock_guard lock(m_Mutex);
    const std::size_t row = m_Rows.at(id);
    const bool update = m_Loop.Identified(id, identified, m_Clock.Now());
    const TStationDevice* d = m_Loop.Device(id);
    if (identified.Identified) m_Board.Rename(row, identified.Data.SNS);
    if (update) {
      m_Board.Note(row, "waiting for its turn (" + ShownVersion(identified.Data.Sw) + " " +
                            Arrow(m_Env.Unicode) + " " + CarriedVersionText(m_Carried) + ")");
      m_Woken = true;
      m_Wake.notify_all();
      return;
    }
    TDeviceResult r;
    r.Device = d->Device;
    r.Outcome = d->Outcome;
    r.Message = d->Message;
    r.Exit = d->Outcome == "failed" ? (d->SharedSerial ? ExitNoDevice : ExitIdentify)
                                    : (d->Outcome == "not-started" ? ExitInterrupted : ExitOk);
    // A device that answered no identification but whose history says its update did not finish is left
    // half-updated: the result says so.
    r.Device.Unfinished = d->Device.Unfinished;
    if (r.Outcome.empty()) {
      m_Board.Note(row, d->Message);
      return;
    }
    if (r.Outcome == "failed") {
      m_Board.Finish(row, false, r.Message);
    } else if (r.Outcome == "not-started") {
      m_Board.Note(row, r.Message);
    } else {
      m_Board.Note(row, (r.Outcome == "up-to-date" ? "up to date: " : "skipped: ") + r.Message);
    }
    m_Board.Suffix(row, "unplug me");
    Record(r, id);
  });
}

void TStation::StartUpdate(std::size_t id) {
  TDeviceResult r;
  {
    std::lock_guard lock(m_Mutex);
    r.Device = m_Loop.Device(id)->Device;
    r.Line = m_Rows.at(id);
  }
  Spawn([this, id, r]() mutable {
    RunUpdateJob(r, m_Backend, m_Carried, m_Board, m_Events.get(), m_StopUpdates, m_Env);
    std::lock_guard lock(m_Mutex);
    // Whatever reached the device may have ended with its restart (a failed controller is restarted too), so
    // until the device shows up again, its absence is not yet an unplug.
    m_Loop.Finished(id, r.Outcome, r.Message, r.Ran, m_Clock.Now());
    m_Board.Suffix(r.Line, "unplug me");
    Record(r, id);
  });
}

void TStation::Record(const TDeviceResult& r, std::size_t id) {
  m_Results.push_back(r);
  // Neither waits on its reader or on the disk: both only queue.
  if (m_Events) m_Events->Outcome(r, m_Carried);
  if (m_Report) m_Report->Add(r, m_StartedAt[id]);
  if (m_Metrics) m_Metrics->Outcome(r.Outcome, r.Exit, r.Ran, r.Seconds);  // METRICS: one call per outcome
  m_Woken = true;
  m_Wake.notify_all();
}

void TStation::WatchReport() {
  if (!m_Report) return;
  const bool failing = m_Report->Failing();
  if (failing && !m_ReportFailingShown) {
    m_ReportEverFailed = true;
    if (m_Metrics) m_Metrics->ReportWriteFailed();  // METRICS: report write failures
    m_Board.Message("quentaris-cli: error: REPORT NOT WRITTEN: " + m_Report->LastError() +
                    "; its rows wait and are written as soon as the disk takes them");
  } else if (!failing && m_ReportFailingShown) {
    m_Board.Message("quentaris-cli: the report " + m_O.ReportPath + " is written again, with every row");
  }
  m_ReportFailingShown = failing;
}

void TStation::CheckHistory() {
  std::string error;
  const auto store = THistoryStore::Open(m_Env.HistoryStore, error, false);
  if (store || error.empty()) return;  // readable, or nothing was ever recorded
  m_Board.Message("quentaris-cli: warning: cannot read the history " + m_Env.HistoryStore + " (" + error + ")" +
                  "; devices whose last update did not finish are not recognised, so a device that reports the "
                  "carried version is updated only with --force");
}

void TStation::RequestStop(const std::string& why, bool stopUpdates) {
  std::lock_guard lock(m_Mutex);
  if (m_Stopping && (m_StopUpdates || !stopUpdates)) {
    m_Board.Message(m_StopUpdates ? "Still waiting for the running updates to reach a safe point; nothing is cut "
                                    "off halfway."
                                  : "Still waiting for the running updates to end; nothing is cut off halfway.");
    return;
  }
  const bool first = !m_Stopping;
  m_Stopping = true;
  if (stopUpdates) m_StopUpdates = true;
  if (first) {
    for (std::size_t id : m_Loop.Stop(m_Clock.Now())) {
      const TStationDevice* d = m_Loop.Device(id);
      m_Board.Note(m_Rows.at(id), d->Message);
      TDeviceResult r;
      r.Device = d->Device;
      r.Outcome = d->Outcome;
      r.Message = d->Message;
      r.Exit = ExitInterrupted;
      Record(r, id);
    }
  }
  std::string more;
  if (m_Loop.Busy()) {
    more = stopUpdates ? " Running updates stop at their next safe point; devices past their last safe point finish."
                       : " Running updates go on to their end.";
  }
  m_Board.Message(why + more);
}

void TStation::WatchSignals() {
  if (m_Env.Terminations != nullptr && m_Env.Terminations->load() > m_TermsSeen) {
    m_TermsSeen = m_Env.Terminations->load();
    RequestStop("Terminated: the station ends.");
  }
  if (m_Env.Interrupts != nullptr && m_Env.Interrupts->load() > m_InterruptsSeen) {
    m_InterruptsSeen = m_Env.Interrupts->load();
    RequestStop("Ctrl-C: the station ends.");
  }
  // The terminal or the SSH session went away: nobody watches any more, so no new device is taken, and the
  // updates running are not cut short either.
  if (m_Env.Hangups != nullptr && m_Env.Hangups->load() > m_HangupsSeen) {
    m_HangupsSeen = m_Env.Hangups->load();
    RequestStop("The terminal hung up: the station ends.", false);
  }
}

void TStation::ShowFooter() {
  std::lock_guard lock(m_Mutex);
  const auto& t = m_Loop.Totals();
  std::vector<std::string> lines{Totals(t)};
  // For narrow terminals: the totals as numbers with short words, the hint in fewer words.
  std::string counts = std::to_string(t.at("updated")) + " upd, " + std::to_string(t.at("failed")) + " failed, " +
                       std::to_string(t.at("up-to-date")) + " current, " + std::to_string(t.at("skipped")) +
                       " skipped";
  if (t.at("interrupted") > 0) counts += ", " + std::to_string(t.at("interrupted")) + " stopped";
  std::vector<std::string> narrow{counts};
  if (m_Report && m_Report->Failing()) {
    lines.push_back("REPORT NOT WRITTEN: " + m_Report->LastError());
    narrow.emplace_back("REPORT NOT WRITTEN");
  }
  if (m_Stopping) {
    if (m_Loop.Busy() && !m_StopUpdates) {
      lines.emplace_back("Stopping: waiting for the running updates to end");
      narrow.emplace_back("Stopping when the updates end");
    } else if (m_Loop.Busy()) {
      lines.emplace_back("Stopping: waiting for the running updates to reach a safe point");
      narrow.emplace_back("Stopping at the next safe point");
    }
  } else {
    lines.push_back("Plug in devices to update them to " + CarriedVersionText(m_Carried) + "; Ctrl-C ends.");
    narrow.emplace_back("Plug devices in; Ctrl-C ends.");
  }
  m_Board.Footer(lines, narrow);
}

void TStation::Wait() {
  if (m_Env.StationLockstep) {
    // The jobs end before time moves on; a stop asked for meanwhile still reaches them.
    for (;;) {
      {
        std::unique_lock lock(m_Mutex);
        const auto allDone = [this] {
          return std::all_of(m_Jobs.begin(), m_Jobs.end(), [](const TJob& j) { return j.Done; });
        };
        if (m_Wake.wait_for(lock, std::chrono::milliseconds(20), allDone)) break;
      }
      WatchSignals();
    }
    m_Clock.Sleep(kCycle);
    return;
  }
  if (m_Env.StationClock.Sleep) {
    m_Clock.Sleep(kCycle);
    return;
  }
  // A job's end wakes the loop early, so a free job slot is taken at once; otherwise it sleeps a cycle. The
  // signal counters are looked at more often: a stop reaches the running updates before their next safe point
  // has gone by.
  const auto until = std::chrono::steady_clock::now() + kCycle;
  for (;;) {
    {
      std::unique_lock lock(m_Mutex);
      if (m_Wake.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kSignalLook),
                            [this] { return m_Woken; })) {
        m_Woken = false;
        return;
      }
    }
    WatchSignals();
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

int TStation::Run() {
  const TTime start = m_Clock.Now();
  const THistoryClock wall;
  if (!m_O.ReportPath.empty()) {
    m_Report = std::make_unique<TStationReport>(m_O.ReportPath, m_Carried, UtcMillis(wall.Wall));
    std::string error;
    const TStationReport::TOpen opened = m_Report->Open(m_O.Append, error);
    if (opened != TStationReport::TOpen::Ok) {
      m_Report.reset();
      return FailAtStart(TFatal{opened == TStationReport::TOpen::Exists ? ExitUsage : ExitReport, error});
    }
  }
  CheckHistory();
  // METRICS: started once the file could be written; a folder that is missing fails at start, as the report.
  if (!m_O.MetricsPath.empty()) {
    TStationMetrics::TSettings settings;
    settings.Path = m_O.MetricsPath;
    settings.Instance = StationInstance(m_O);
    settings.CarriedVersion = CarriedVersionText(m_Carried);
    settings.Variant = VariantName(m_Carried.IsMobile);
    settings.ProgramVersion = kProgramVersion;
    m_Metrics = std::make_unique<TStationMetrics>(std::move(settings));
    if (!m_Metrics->StartError().empty())
      return FailAtStart(TFatal{ExitFailure, "metrics not written: " + m_Metrics->StartError()});
  }
  m_InterruptsSeen = m_Env.Interrupts != nullptr ? m_Env.Interrupts->load() : 0;
  m_TermsSeen = m_Env.Terminations != nullptr ? m_Env.Terminations->load() : 0;
  m_HangupsSeen = m_Env.Hangups != nullptr ? m_Env.Hangups->load() : 0;
  // Ctrl-C ends the station at the next safe point of every device instead of at once.
  if (m_Env.Programming != nullptr) *m_Env.Programming = true;
  m_Board.Message("Station for the " + std::string(VariantName(m_Carried.IsMobile)) + ", firmware " +
                      CarriedVersionText(m_Carried) +
                      ": every device plugged in is updated once; unplug it when done.",
                  true);
  TContext listCtx;
  PrepareContext(listCtx, m_Backend);
  std::vector<TUsbPresence> listed;
  bool listFailedShown = false;
  for (;;) {
    const TTime now = m_Clock.Now();
    if (m_Schedule && m_Schedule->Apply(now - start)) RequestStop("The schedule ends the station.");
    WatchSignals();
    // A listing that failed says nothing about who is there: no device counts as unplugged by it.
    const bool listedOk = ListUsb(listCtx.Link, m_O.Ports, listed);
    if (!listedOk) {
      if (!listFailedShown)
        m_Board.Message("quentaris-cli: warning: the driver could not list the USB devices");
      listFailedShown = true;
    } else {
      listFailedShown = false;
    }
    std::vector<std::size_t> identify;
    std::vector<std::size_t> updates;
    {
      std::lock_guard lock(m_Mutex);
      const TStationStep step = listedOk ? m_Loop.Pass(listed, now) : TStationStep{};
      for (std::size_t id : step.Arrived) {
        const TStationDevice* d = m_Loop.Device(id);
        const std::size_t row = m_Board.Add("USB " + d->Device.Data.SN);
        m_Board.Note(row, "identifying");
        m_Rows[id] = row;
        m_StartedAt[id] = UtcMillis(std::chrono::system_clock::now());
        if (m_Events) m_Events->Arrived(IdsOf(d->Device));
        if (m_O.Verbose) m_Board.Message("USB " + d->Device.Data.SN + " plugged in");
      }
      for (std::size_t id : step.Finished) {
        const TStationDevice* d = m_Loop.Device(id);
        TDeviceResult r;
        r.Device = d->Device;
        r.Outcome = d->Outcome;
        r.Message = d->Message;
        r.Exit = ExitNoDevice;
        m_Board.Finish(m_Rows.at(id), false, r.Message);
        m_Board.Suffix(m_Rows.at(id), "unplug me");
        Record(r, id);
      }
      for (const TStationDevice& d : step.Left) {
        m_Board.Remove(m_Rows.at(d.Id));
        m_Rows.erase(d.Id);
        if (m_Events) m_Events->Left(IdsOf(d.Device));
        if (m_O.Verbose) m_Board.Message(DeviceName(d.Device) + " unplugged");
      }
      identify = step.Identify;
      updates = m_Loop.StartUpdates();
      if (m_Metrics) {  // METRICS: devices present and updating, after each look at the bus
        int updating = 0;
        for (const auto& [rowId, row] : m_Rows) {
          const TStationDevice* d = m_Loop.Device(rowId);
          if (d != nullptr && d->Phase == TStationPhase::Updating) ++updating;
        }
        m_Metrics->Devices(static_cast<int>(m_Rows.size()), updating);
        // METRICS: progress events dropped while the events' reader lagged
        const std::size_t dropped = m_Events ? m_Events->Dropped() : 0;
        m_Metrics->EventsDropped(dropped - m_DroppedCounted);
        m_DroppedCounted = dropped;
        if (const std::string warning = m_Metrics->TakeWarning(); !warning.empty())
          m_Board.Message("quentaris-cli: warning: " + warning);
      }
    }
    for (std::size_t id : identify) StartIdentification(id);
    for (std::size_t id : updates) StartUpdate(id);
    JoinFinished(false);
    WatchReport();
    ShowFooter();
    m_Board.Render();
    bool done = false;
    {
      std::lock_guard lock(m_Mutex);
      done = m_Stopping && !m_Loop.Busy() && m_Jobs.empty();
    }
    if (done) break;
    Wait();
  }
  JoinFinished(true);
  listCtx.Link.UsbClose(false);
  if (m_Env.Programming != nullptr) *m_Env.Programming = false;
  const int exit = Summary();
  if (m_Metrics) {  // METRICS: the last state, not running
    m_Metrics->Devices(static_cast<int>(m_Rows.size()), 0);
    m_Metrics->Finish();
  }
  return exit;
}

int TStation::Summary() {
  m_Board.Footer({});
  m_Board.Render();
  const auto& totals = m_Loop.Totals();
  int exit = ExitOk;
  for (const TDeviceResult& r : m_Results) {
    if (exit == ExitOk && r.Exit != ExitOk) exit = r.Exit;
  }
  if (totals.at("interrupted") > 0 || totals.at("not-started") > 0) exit = ExitInterrupted;
  nlohmann::json extra = nlohmann::json::object();
  if (m_Report) {
    std::string error;
    const bool written = m_Report->Close(error);
    WatchReport();
    // The report is the session's record: one that misses rows fails the run, whatever the devices got.
    if (!written) {
      m_Board.Message("quentaris-cli: error: REPORT INCOMPLETE: " + error);
      exit = ExitReport;
    }
    extra["report_written"] = written;
    extra["report_write_failed"] = m_ReportEverFailed;
  }
  if (m_Events) {
    std::map<std::string, int> counts = OutcomeCounts();
    for (const auto& [k, n] : totals) counts[k] = n;
    m_Events->Summary(counts, exit, extra);
  }
  // With the events on standard output, the summary event was the output.
  if (m_Events && !m_EventsToFile) return exit;
  if (m_O.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const TDeviceResult& r : m_Results) list.push_back(ResultJson(r, m_Carried));
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [k, n] : totals) counts[k] = n;
    nlohmann::json doc{{"carried_version", CarriedVersionText(m_Carried)},
                       {"devices", list},
                       {"counts", counts},
                       {"exit_code", exit}};
    doc.update(extra);
    *m_Env.Out << Dump(doc, true) << '\n';
  } else {
    WriteResultsText(*m_Env.Out, m_Results);
    *m_Env.Out << Totals(totals) << '\n';
  }
  m_Env.Out->flush();
  return exit;
}

int TStation::FailAtStart(const TFatal& fatal) {
  if (m_Events) {
    std::map<std::string, int> counts = OutcomeCounts();
    for (const auto& [k, n] : m_Loop.Totals()) counts[k] = n;
    m_Events->Summary(counts, fatal.Code, nlohmann::json{{"error", fatal.Message}});
  }
  return Fail(m_O, m_Env, fatal);
}

}  // namespace

int CmdStation(const TCliOptions& given, TCliEnv& env) {
  // A configuration file fills in what the command line did not give.
  TCliOptions o = given;
  if (!given.ConfigPath.empty()) {
    TStationConfig config;
    std::string error;
    if (!LoadStationConfig(given.ConfigPath, config, error)) return Fail(given, env, TFatal{ExitUsage, error});
    ApplyStationConfig(config, o);
    // Simulated devices named by the file are kept apart from real ones as those of --simulate are.
    if (o.Simulate > 0 && !env.Simulated && env.HistoryStore == HistoryPath(false)) {
      env.Simulated = true;
      env.HistoryStore = HistoryPath(true);
      SetNamedProgram("quentaris-cli --simulate" + (o.Simulate > 1 ? "=" + std::to_string(o.Simulate) : ""));
    }
    if (o.Append && o.ReportPath.empty()) {
      return Fail(o, env, TFatal{ExitUsage, "--append continues a report: add --report FILE, or report = FILE in " +
                                                given.ConfigPath});
    }
  }
  TFatal fatal{};
  std::shared_ptr<sim::SimBus> simulated;
  auto backend = MakeBackend(o, env, fatal, &simulated);
  if (!backend) return Fail(o, env, fatal);
  std::optional<TSimSchedule> schedule;
  if (!o.SchedulePath.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(o.SchedulePath, ec))
      return Fail(o, env, TFatal{ExitUsage, "the schedule " + o.SchedulePath + " is a folder, not a file"});
    std::ifstream in(o.SchedulePath);
    if (!in) return Fail(o, env, TFatal{ExitUsage, "cannot read the schedule " + o.SchedulePath});
    std::vector<TScheduleEvent> events;
    std::string error;
    if (!ParseSchedule(in, events, error))
      return Fail(o, env, TFatal{ExitUsage, o.SchedulePath + ": " + error});
    if (!simulated)
      return Fail(o, env, TFatal{ExitUsage, "--schedule plugs simulated devices: add --simulate"});
    // The quick test hook makes the devices the schedule plugs quick too.
    schedule.emplace(std::move(events), simulated,
                     env.SimRestart.count() > 0 ? env.SimRestart : std::chrono::milliseconds(std::chrono::seconds(2)));
  }
  std::unique_ptr<TOutputQueue> eventsFile;
  int eventsFd = -1;
  if (!o.EventsPath.empty()) {
    eventsFd = ::open(o.EventsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (eventsFd < 0) {
      return Fail(o, env, TFatal{ExitFailure, "cannot write the events to " + o.EventsPath + ": " + std::strerror(errno)});
    }
    eventsFile = std::make_unique<TOutputQueue>(TOutputQueue::FdSink(eventsFd));
  }
  int exit = 0;
  {
    TStation station(o, env, backend, CarriedBuild(), std::move(schedule), eventsFile.get());
    exit = station.Run();
  }
  if (eventsFile) {
    // What the file has not taken within a few seconds is left to the process's end, and so is the
    // descriptor a blocked write may still be in.
    if (eventsFile->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
      eventsFile.reset();
      ::close(eventsFd);
    } else {
      eventsFile->Close(true);
    }
  }
  return exit;
}

}  // namespace quentaris::cli
