// quentaris-cli station: updates every device plugged in, once per plug, until Ctrl-C or SIGTERM. The engine
// in the core does the work; this draws its table and writes its events, report, metrics and journal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "Commands.h"
#include "EventWriter.h"
#include "EventsFile.h"
#include "History.h"
#include "HistoryStore.h"
#include "Journal.h"
#include "OutputJson.h"
#include "OutputQueue.h"
#include "OutputText.h"
#include "ProgramVersion.h"
#include "SimSchedule.h"
#include "StationConfig.h"
#include "StationEngine.h"
#include "StationMetrics.h"
#include "StationReport.h"
#include "Unfinished.h"
#include "UpdateJob.h"

namespace quentaris::cli {

namespace {

// How often the signal counters are looked at and the table drawn while the engine works.
constexpr std::chrono::milliseconds kTick{100};
// A write to the report or the events file that has not returned for this long counts as the disk not
// taking them, as a failed one does.
constexpr std::chrono::seconds kStalledAfter{5};
// What the writers of records get at the end to take what waits: a disk full for a few seconds more still
// gets every row, and one that stalls cannot hold the stop.
constexpr std::chrono::seconds kEndWait{5};
// What a writer gets at the end in any case, however long the others took.
constexpr std::chrono::seconds kEndMinimum{1};
// What a reader of standard output that does not read gets after a signal.
constexpr std::chrono::milliseconds kReaderWait{500};

// "NOT WRITTEN: 9 report rows, 2 journal records, the metrics' last state"
std::string NotWrittenText(const nlohmann::json& notWritten) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "NOT WRITTEN: " : ", ") + part; };
  if (notWritten.contains("report")) add(std::to_string(notWritten["report"].get<std::size_t>()) + " report rows");
  if (notWritten.contains("events")) {
    add(std::to_string(notWritten["events"].get<std::size_t>()) + " lines of the events file");
  }
  if (notWritten.contains("journal")) {
    add(std::to_string(notWritten["journal"].get<std::size_t>()) + " journal records");
  }
  if (notWritten.contains("metrics")) add("the metrics' last state");
  return text;
}

std::string Totals(const std::map<std::string, int>& t) {
  std::string text = "Totals: " + std::to_string(t.at("updated")) + " updated, " +
                     std::to_string(t.at("failed")) + " failed, " + std::to_string(t.at("up-to-date")) +
                     " up to date, " + std::to_string(t.at("skipped")) + " skipped";
  if (t.at("interrupted") > 0) text += ", " + std::to_string(t.at("interrupted")) + " interrupted";
  if (t.at("not-started") > 0) text += ", " + std::to_string(t.at("not-started")) + " not started";
  return text;
}

// The exit code a device's outcome stands for.
int ExitFor(const TStationEvent& e) {
  switch (e.Cause) {
    case TStationCause::Update: return e.Update.Ok ? ExitOk : ExitCodeFor(e.Update.FailedStep);
    case TStationCause::SharedSerial: return ExitNoDevice;
    case TStationCause::Refused: return ExitRefused;
    case TStationCause::Stopped:
    case TStationCause::Unplugged:
      return ExitInterrupted;
    case TStationCause::Identification: break;
  }
  if (e.Outcome == "failed") return ExitIdentify;
  return e.Outcome == "not-started" ? ExitInterrupted : ExitOk;
}

class TStation {
 public:
  TStation(const TCliOptions& o, TCliEnv& env, std::shared_ptr<ILinkBackend> backend, TCarried carried,
           std::optional<TSimSchedule> schedule, TEventsFile* eventsFile)
      : m_O(o),
        m_Env(env),
        m_Backend(std::move(backend)),
        m_Carried(std::move(carried)),
        m_Schedule(std::move(schedule)),
        m_Board(*env.Err, BoardOptions(o, env)),
        m_EventsFile(eventsFile) {
    if (eventsFile != nullptr) {
      // The file gets a writer thread of its own, as standard output has: a slow disk holds up nothing.
      m_Events = std::make_unique<TEventWriter>(*env.Out, &eventsFile->Queue());
      m_EventsToFile = true;
    } else if (o.Events) {
      m_Events = std::make_unique<TEventWriter>(*env.Out, env.OutQueue);
    }
  }

  int Run();

 private:
  TStationSettings Settings();
  void Handle(const TStationEvent& e);
  void Outcome(const TStationEvent& e);
  void Stopping(const TStationEvent& e);
  void WatchSignals();
  void Tick(const TStationState& state);
  void ShowFooter(const TStationState& state);
  // A report that cannot be written is said at once, and again in the footer while rows wait.
  void WatchReport();
  // The same for the events file, while outcomes wait.
  void WatchEventsFile();
  // At the start: the history unreadable is said once, as list and update say it.
  void CheckHistory();
  // The end: each writer gets a bounded time, and the summary says what was not written.
  int Summary(const TStationState& state);
  // Standard output's reader gets a bounded time for what waits; exit, or 16 when it did not take it.
  int DrainOutput(int exit, const std::string& what);
  // The end's common deadline, or a moment more for a writer whose turn came late.
  [[nodiscard]] std::chrono::steady_clock::time_point EndFor() const;
  // A station that cannot start still ends its events with a summary.
  int FailAtStart(const TFatal& fatal);
  [[nodiscard]] std::optional<std::size_t> Row(std::size_t id) const;

  const TCliOptions& m_O;
  TCliEnv& m_Env;
  std::shared_ptr<ILinkBackend> m_Backend;
  TCarried m_Carried;
  std::optional<TSimSchedule> m_Schedule;
  TProgressBoard m_Board;
  std::unique_ptr<TEventWriter> m_Events;
  TEventsFile* m_EventsFile = nullptr;
  bool m_EventsToFile = false;  // the events go to --events-file; standard output has the usual summary
  // Metrics: fed where the station records (METRICS: marks each call).
  std::unique_ptr<TStationMetrics> m_Metrics;
  std::size_t m_DroppedCounted = 0;  // events dropped that the metrics have counted
  std::unique_ptr<TStationReport> m_Report;
  std::unique_ptr<TJournalQueue> m_Journal;
  std::unique_ptr<TStationEngine> m_Engine;

  std::map<std::size_t, std::size_t> m_Rows;       // device id -> board row
  std::map<std::size_t, std::string> m_StartedAt;  // device id -> UTC of its arrival
  std::map<std::size_t, TDeviceIds> m_Ids;         // device id -> how its events name it
  std::set<std::size_t> m_AtStart;                 // devices listed by the first look at the bus, still there
  std::vector<TDeviceResult> m_Results;
  int m_InterruptsSeen = 0;
  int m_TermsSeen = 0;
  int m_HangupsSeen = 0;
  bool m_ReportFailingShown = false;
  bool m_ReportEverFailed = false;
  std::string m_EventsFailing;  // why the events file takes nothing, as said last ("": it does)
  std::chrono::steady_clock::time_point m_EndBy;
};

std::optional<std::size_t> TStation::Row(std::size_t id) const {
  const auto it = m_Rows.find(id);
  if (it == m_Rows.end()) return std::nullopt;
  return it->second;
}

TStationSettings TStation::Settings() {
  TStationSettings s;
  s.Rules.BuildIsMobile = m_Carried.IsMobile;
  s.Rules.Carried = m_Carried.Version;
  s.Rules.Force = m_O.Force;
  s.Rules.Jobs = m_O.Jobs;
  s.Ports = m_O.Ports;
  s.Update = UpdateSettings(m_Env);
  s.Clock = m_Env.StationClock;
  s.Lockstep = m_Env.StationLockstep;
  if (m_Schedule) {
    // Called on the engine's thread, the only one that touches the schedule once the engine runs.
    s.EachPass = [this](std::chrono::steady_clock::duration since) -> std::optional<std::string> {
      if (m_Schedule->Apply(since)) return "The schedule ends the station.";
      return std::nullopt;
    };
  }
  return s;
}

void TStation::Handle(const TStationEvent& e) {
  using K = TStationEvent::TKind;
  const std::optional<std::size_t> row = Row(e.Id);
  switch (e.Kind) {
    case K::Arrived: {
      const std::size_t added = m_Board.Add("USB " + e.Device.Data.SN);
      m_Board.Note(added, "identifying");
      m_Rows[e.Id] = added;
      m_StartedAt[e.Id] = UtcMillis(e.When);
      m_Ids[e.Id] = IdsOf(e.Device);
      if (e.AtStart) m_AtStart.insert(e.Id);
      if (m_Events) m_Events->Arrived(m_Ids[e.Id]);
      if (m_O.Verbose) m_Board.Message("USB " + e.Device.Data.SN + " plugged in");
      break;
    }
    case K::Identified:
      m_Ids[e.Id] = IdsOf(e.Device);
      if (!row) break;
      if (e.Device.Identified) m_Board.Rename(*row, e.Device.Data.SNS);
      if (e.Queued) {
        m_Board.Note(*row, "waiting for its turn (" + ShownVersion(e.Device.Data.Sw) + " " + Arrow(m_Env.Unicode) +
                               " " + CarriedVersionText(m_Carried) + ")");
      }
      break;
    case K::Started:
      if (row) m_Board.Start(*row);
      break;
    case K::Stage:
      if (row) m_Board.Stage(*row, e.Stage);
      if (m_Events) m_Events->Stage(m_Ids[e.Id], e.Stage, e.Percent);
      break;
    case K::Progress:
      if (row) m_Board.Percent(*row, e.Percent);
      if (m_Events) m_Events->Progress(m_Ids[e.Id], e.Stage, e.Percent);
      break;
    case K::Outcome: Outcome(e); break;
    case K::Left:
      if (row) m_Board.Remove(*row);
      m_Rows.erase(e.Id);
      m_Ids.erase(e.Id);
      m_AtStart.erase(e.Id);
      if (m_Events) m_Events->Left(IdsOf(e.Device));
      if (m_O.Verbose) m_Board.Message(DeviceName(e.Device) + " unplugged");
      break;
    case K::Warning: m_Board.Message("quentaris-cli: warning: " + e.Text); break;
    case K::ListingFailed: m_Board.Message("quentaris-cli: warning: the driver could not list the USB devices"); break;
    case K::Stopping: Stopping(e); break;
    case K::Ended: break;
  }
}

void TStation::Outcome(const TStationEvent& e) {
  TDeviceResult r;
  r.Device = e.Device;
  r.Outcome = e.Outcome;
  r.Message = e.Message;
  r.Ran = e.Ran;
  r.Update = e.Update;
  r.Seconds = e.Seconds;
  r.Exit = ExitFor(e);
  if (const std::optional<std::size_t> row = Row(e.Id)) {
    r.Line = *row;
    switch (e.Cause) {
      case TStationCause::Update: m_Board.Finish(*row, r.Update.Ok, r.Message); break;
      case TStationCause::Stopped:
      case TStationCause::Unplugged:
        m_Board.Note(*row, r.Message);
        break;
      case TStationCause::SharedSerial:
      case TStationCause::Identification:
      case TStationCause::Refused:
        if (r.Outcome == "failed") {
          m_Board.Finish(*row, false, r.Message);
        } else if (r.Outcome == "not-started") {
          m_Board.Note(*row, r.Message);
        } else {
          m_Board.Note(*row, (r.Outcome == "up-to-date" ? "up to date: " : "skipped: ") + r.Message);
        }
        break;
    }
    if (e.Cause != TStationCause::Stopped && e.Cause != TStationCause::Unplugged)
      m_Board.Suffix(*row, "unplug me");
  }
  m_Results.push_back(r);
  // None of these waits on its reader or on the disk: each only queues.
  if (m_Events) m_Events->Outcome(r, m_Carried);
  // A device still plugged in across a restart of the station, recorded up to date at this version before
  // it, is the same plug as far as anyone can tell: a second row would only count it twice. Its event and
  // this run's totals still say what it is.
  const bool recorded =
      r.Outcome == "up-to-date" && m_AtStart.count(e.Id) > 0 && m_Report && m_Report->RecordedUpToDate(r);
  if (m_Report && !recorded) m_Report->Add(r, m_StartedAt[e.Id]);
  if (m_Metrics) m_Metrics->Outcome(r.Outcome, r.Exit, r.Ran, r.Seconds);  // METRICS: one call per outcome
  if (e.Record) m_Journal->Send(JournalFields(*e.Record, m_Env.Simulated));
}

void TStation::Stopping(const TStationEvent& e) {
  if (e.Again) {
    m_Board.Message(e.StopUpdates ? "Still waiting for the running updates to reach a safe point; nothing is cut "
                                    "off halfway."
                                  : "Still waiting for the running updates to end; nothing is cut off halfway.");
    return;
  }
  std::string more;
  if (e.Busy) {
    more = e.StopUpdates ? " Running updates stop at their next safe point; devices past their last safe point "
                           "finish."
                         : " Running updates go on to their end.";
  }
  m_Board.Message(e.Text + more);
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

void TStation::WatchEventsFile() {
  if (m_EventsFile == nullptr) return;
  const TEventsFile::TState s = m_EventsFile->State(kStalledAfter);
  if (!s.Reason.empty() && m_EventsFailing.empty()) {
    m_Board.Message("quentaris-cli: error: EVENTS NOT WRITTEN: " + s.Reason +
                    "; outcomes wait and are written as soon as the disk takes them");
  } else if (s.Reason.empty() && !m_EventsFailing.empty()) {
    m_Board.Message("quentaris-cli: the events file " + m_EventsFile->Path() + " is written again, with every outcome");
  }
  m_EventsFailing = s.Reason;
}

void TStation::CheckHistory() {
  std::string error;
  const auto store = THistoryStore::Open(m_Env.HistoryStore, error, false);
  if (store || error.empty()) return;  // readable, or nothing was ever recorded
  m_Board.Message("quentaris-cli: warning: cannot read the history " + m_Env.HistoryStore + " (" + error + ")" +
                  "; devices whose last update did not finish are not recognised, so a device that reports the "
                  "carried version is updated only with --force");
}

void TStation::WatchSignals() {
  if (m_Env.Terminations != nullptr && m_Env.Terminations->load() > m_TermsSeen) {
    m_TermsSeen = m_Env.Terminations->load();
    m_Engine->Stop("Terminated: the station ends.");
  }
  if (m_Env.Interrupts != nullptr && m_Env.Interrupts->load() > m_InterruptsSeen) {
    m_InterruptsSeen = m_Env.Interrupts->load();
    m_Engine->Stop("Ctrl-C: the station ends.");
  }
  // The terminal or the SSH session went away: nobody watches any more, so no new device is taken, and the
  // updates running are not cut short either.
  if (m_Env.Hangups != nullptr && m_Env.Hangups->load() > m_HangupsSeen) {
    m_HangupsSeen = m_Env.Hangups->load();
    m_Engine->Stop("The terminal hung up: the station ends.", false);
  }
}

void TStation::Tick(const TStationState& state) {
  if (m_Metrics) {  // METRICS: devices present and updating, and events dropped while their reader lagged
    m_Metrics->Devices(state.Present, state.Updating);
    const std::size_t dropped = (m_Events ? m_Events->Dropped() : 0) + state.Dropped;
    m_Metrics->EventsDropped(dropped - m_DroppedCounted);
    m_DroppedCounted = dropped;
    if (const std::string warning = m_Metrics->TakeWarning(); !warning.empty())
      m_Board.Message("quentaris-cli: warning: " + warning);
  }
  WatchReport();
  WatchEventsFile();
  ShowFooter(state);
  m_Board.Render();
}

void TStation::ShowFooter(const TStationState& state) {
  const auto& t = state.Totals;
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
  if (!m_EventsFailing.empty()) {
    lines.push_back("EVENTS NOT WRITTEN: " + m_EventsFailing);
    narrow.emplace_back("EVENTS NOT WRITTEN");
  }
  if (state.Stopping) {
    if (state.Busy && !state.StopUpdates) {
      lines.emplace_back("Stopping: waiting for the running updates to end");
      narrow.emplace_back("Stopping when the updates end");
    } else if (state.Busy) {
      lines.emplace_back("Stopping: waiting for the running updates to reach a safe point");
      narrow.emplace_back("Stopping at the next safe point");
    }
  } else {
    lines.push_back("Plug in devices to update them to " + CarriedVersionText(m_Carried) + "; Ctrl-C ends.");
    narrow.emplace_back("Plug devices in; Ctrl-C ends.");
  }
  m_Board.Footer(lines, narrow);
}

int TStation::Run() {
  if (!m_O.ReportPath.empty()) {
    const THistoryClock wall;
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
  m_Journal = std::make_unique<TJournalQueue>(
      [this](const std::string& error) {
        m_Board.Message("quentaris-cli: warning: journal record not written: " + error);
      },
      m_Env.JournalSend);
  m_Engine = std::make_unique<TStationEngine>(m_Backend, Settings());
  m_Engine->Start();
  std::vector<TStationEvent> events;
  auto nextTick = std::chrono::steady_clock::now();
  for (bool more = true; more;) {
    events.clear();
    more = m_Engine->Take(events, nextTick);
    for (const TStationEvent& e : events) Handle(e);
    // Drawn at its own pace, however many events come: progress of several devices at once is many.
    if (std::chrono::steady_clock::now() >= nextTick || !more) {
      WatchSignals();
      Tick(m_Engine->State());
      nextTick = std::chrono::steady_clock::now() + kTick;
    }
  }
  const TStationState state = m_Engine->State();
  m_Engine.reset();
  if (m_Env.Programming != nullptr) *m_Env.Programming = false;
  return Summary(state);
}

std::chrono::steady_clock::time_point TStation::EndFor() const {
  return std::max(m_EndBy, std::chrono::steady_clock::now() + kEndMinimum);
}

int TStation::Summary(const TStationState& state) {
  m_Board.Footer({});
  m_Board.Render();
  // Every writer gets until the same moment for what waits (they write at once, on threads of their own);
  // what one of them has not taken by then is said, and fails the run as a report with rows missing does.
  m_EndBy = std::chrono::steady_clock::now() + kEndWait;
  const auto& totals = state.Totals;
  int exit = ExitOk;
  for (const TDeviceResult& r : m_Results) {
    if (exit == ExitOk && r.Exit != ExitOk) exit = r.Exit;
  }
  if (totals.at("interrupted") > 0 || totals.at("not-started") > 0) exit = ExitInterrupted;
  nlohmann::json extra = nlohmann::json::object();
  // What each writer did not take: report rows, journal records, the metrics' last state, events.
  nlohmann::json notWritten = nlohmann::json::object();
  const std::size_t unsent = m_Journal->Close(m_EndBy);
  if (unsent > 0) {
    m_Board.Message("quentaris-cli: error: JOURNAL INCOMPLETE: " + std::to_string(unsent) +
                    " records of attempts not sent to the journal within " + std::to_string(kEndWait.count()) +
                    " s");
    notWritten["journal"] = unsent;
  }
  if (m_Report) {
    std::string error;
    const bool written = m_Report->Close(error, EndFor());
    WatchReport();
    // The report is the session's record: one that misses rows fails the run, whatever the devices got.
    if (!written) {
      m_Board.Message("quentaris-cli: error: REPORT INCOMPLETE: " + error);
      notWritten["report"] = m_Report->Waiting();
    }
    extra["report_written"] = written;
    extra["report_write_failed"] = m_ReportEverFailed;
  }
  if (m_Metrics) {  // METRICS: the last state, not running, with the events dropped at the end
    m_Metrics->Devices(static_cast<int>(m_Rows.size()), 0);
    const std::size_t dropped = (m_Events ? m_Events->Dropped() : 0) + state.Dropped;
    m_Metrics->EventsDropped(dropped - m_DroppedCounted);
    m_DroppedCounted = dropped;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(EndFor() - std::chrono::steady_clock::now());
    if (!m_Metrics->Finish(wait)) {
      const std::string why = m_Metrics->TakeWarning();
      m_Board.Message("quentaris-cli: error: METRICS NOT WRITTEN: their last state (not running) is not in " +
                      m_O.MetricsPath + (why.empty() ? "; the disk took nothing for " +
                                                           std::to_string(wait.count() / 1000) + " s"
                                                     : ": " + why));
      notWritten["metrics"] = 1;
    }
  }
  if (!notWritten.empty()) exit = ExitReport;
  extra["not_written"] = notWritten;
  if (m_Events) {
    std::map<std::string, int> counts = OutcomeCounts();
    for (const auto& [k, n] : totals) counts[k] = n;
    // Progress the engine dropped before this front end took it counts as dropped too.
    if (state.Dropped > 0) extra["dropped_events"] = m_Events->Dropped() + state.Dropped;
    m_Events->Summary(counts, exit, extra);
  }
  if (m_EventsFile != nullptr) {
    // The summary event was the last line: what the file has not taken by now is missing from it.
    const TEventsFile::TState left = m_EventsFile->Close(EndFor());
    if (left.Waiting > 0) {
      m_Board.Message("quentaris-cli: error: EVENTS INCOMPLETE: " + std::to_string(left.Waiting) +
                      " events, the summary among them, not written to " + m_EventsFile->Path() +
                      (left.Reason.empty() ? std::string() : " (" + left.Reason + ")"));
      exit = ExitReport;
      notWritten["events"] = left.Waiting;
      extra["not_written"] = notWritten;
    }
    extra["events_written"] = left.Waiting == 0;
  }
  // With the events on standard output, the summary event was the output.
  if (m_Events && !m_EventsToFile) return DrainOutput(exit, "the events (the summary among them)");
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
    if (!notWritten.empty()) *m_Env.Out << NotWrittenText(notWritten) << '\n';
  }
  m_Env.Out->flush();
  return DrainOutput(exit, "the results");
}

int TStation::DrainOutput(int exit, const std::string& what) {
  // After a signal (the stop of a station that is not simulated) a reader that does not read gets half a
  // second, as for every command; without one, the program waits for it at its end as every command does.
  const bool signalled = m_InterruptsSeen + m_TermsSeen + m_HangupsSeen > 0;
  if (m_Env.OutQueue == nullptr || !signalled) return exit;
  if (m_Env.OutQueue->Drain(std::chrono::steady_clock::now() + kReaderWait)) return exit;
  m_Board.Message("quentaris-cli: error: OUTPUT INCOMPLETE: the reader of standard output did not take " + what +
                  "; what it did not take is lost");
  return ExitReport;
}

int TStation::FailAtStart(const TFatal& fatal) {
  if (m_Events) {
    std::map<std::string, int> counts = OutcomeCounts();
    counts["not-started"] = 0;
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
    // The file may choose simulated devices (link = sim, simulate = N), or a real link over
    // QUENTARIS_LINK=sim: the records follow the devices the station will really use.
    KeepSimulationApart(o, env);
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
  std::unique_ptr<TEventsFile> eventsFile;
  if (!o.EventsPath.empty()) {
    std::string warning;
    std::string error;
    eventsFile = TEventsFile::Open(o.EventsPath, warning, error);
    if (!eventsFile) return Fail(o, env, TFatal{ExitFailure, error});
    if (!warning.empty()) *env.Err << "quentaris-cli: warning: " << warning << '\n' << std::flush;
  }
  int exit = 0;
  {
    TStation station(o, env, backend, CarriedBuild(), std::move(schedule), eventsFile.get());
    exit = station.Run();
  }
  // A station that ended at its start has its summary event to write.
  if (eventsFile) eventsFile->Close(std::chrono::steady_clock::now() + kEndWait);
  return exit;
}

}  // namespace quentaris::cli
