// The station's engine: it watches the bus, keeps the rules, runs identifications and updates on jobs of its
// own, and gives out what happens as events for front ends to show and record at their own pace.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceUpdate.h"
#include "StationRules.h"

namespace quentaris {

// How a device came to its outcome, so that a front end can say it in its own terms (an exit code).
enum class TStationCause {
  Update,          // its update ran, or was stopped before it began
  Identification,  // decided on its answer to identification, or on its lack of one
  SharedSerial,    // another device on the bus has its USB serial number
  Stopped,         // it waited for its turn when the station stopped
  Unplugged,       // it was unplugged while it waited for its turn
  // Skipped by a rule a person must act on, as update refuses it: a device held in a bootloader whose USB
  // description names no variant, so which firmware it needs is unknown.
  Refused,
};

struct TStationEvent {
  enum class TKind {
    Arrived,     // plugged in; it is identified next
    Identified,  // identification ended; Queued: it waits for its turn, else its outcome follows
    Started,     // its update began
    Stage,       // of an update that runs
    Progress,
    Outcome,
    Left,           // unplugged
    Warning,        // beside any one device (Text)
    ListingFailed,  // the driver could not list the devices; said once until a listing works again
    Stopping,       // a stop was asked for (Text: why)
    Ended,          // nothing runs any more; no event follows
  };
  TKind Kind = TKind::Warning;
  std::size_t Id = 0;
  TListedDevice Device;  // Arrived, Identified, Outcome, Left
  std::chrono::system_clock::time_point When;
  // Stage and Progress
  TUpdateStage Stage = TUpdateStage::Preparing;
  int Percent = 0;
  bool Queued = false;  // Identified
  // Arrived: listed by the station's first look at the bus (plugged in before the station started, as after a
  // restart of the station), not plugged in while it ran.
  bool AtStart = false;
  // Outcome
  std::string Outcome;  // updated, up-to-date, skipped, failed, interrupted, not-started
  std::string Message;
  TStationCause Cause = TStationCause::Update;
  bool Ran = false;
  TUpdateOutcome Update;
  double Seconds = 0;
  std::optional<THistoryEntry> Record;  // the attempt as the history has it
  // Stopping
  std::string Text;
  bool StopUpdates = false;  // running updates stop at their next safe point (else they run to their end)
  bool Busy = false;         // identifications or updates still run
  bool Again = false;        // a stop was asked for before, and this one asks nothing more
};

// The engine as it stands.
struct TStationState {
  std::map<std::string, int> Totals;  // every outcome named (0 when none)
  bool Stopping = false;
  bool StopUpdates = false;
  bool Busy = false;
  int Present = 0;  // devices known: plugged in and not yet seen gone
  int Updating = 0;
  std::size_t Dropped = 0;  // stage and progress events dropped while the front end lagged
};

struct TStationSettings {
  TStationRules Rules;  // History, when empty, reads the store Update.HistoryStore names
  std::vector<std::string> Ports;  // only the devices in these USB ports (all when empty)
  TDeviceUpdateSettings Update;
  // Passes and identification retries; tests give a clock of their own.
  TClockSleep Clock;
  // Tests: a pass waits for the running jobs, so a schedule meets the same states in every run.
  bool Lockstep = false;
  // Called at each pass with the time since the start; a reason returned stops the station.
  std::function<std::optional<std::string>(std::chrono::steady_clock::duration)> EachPass;
  // Stage and progress events beyond this many waiting are dropped; the others always wait their turn.
  std::size_t EventLimit = 4096;
};

class TStationEngine {
 public:
  // The pause between two looks at the bus: the window's scanning thread's.
  static constexpr std::chrono::milliseconds kCycle{250};

  TStationEngine(std::shared_ptr<ILinkBackend> backend, TStationSettings settings);
  // Stops (running updates at their next safe point) and waits for the end.
  ~TStationEngine();
  TStationEngine(const TStationEngine&) = delete;
  TStationEngine& operator=(const TStationEngine&) = delete;

  // The engine's thread starts looking at the bus.
  void Start();
  // No new device is taken; devices waiting for their turn get "not-started". stopUpdates: running updates stop
  // at their next safe point, else they run to their end. Any thread may ask, any number of times.
  void Stop(const std::string& why, bool stopUpdates = true);
  // Adds the events so far to out, waiting for one until the deadline. False once Ended was handed out.
  bool Take(std::vector<TStationEvent>& out, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] TStationState State() const;

 private:
  class TWatch;
  struct TJob {
    std::thread Thread;
    bool Done = false;
  };

  void Run();
  void Spawn(std::function<void()> body);
  void JoinFinished(bool all);
  void StartIdentification(std::size_t id);
  void StartUpdate(std::size_t id);
  void Wait();
  // Under m_Mutex for the device events, so that they keep their order.
  void Emit(TStationEvent event, bool droppable = false);
  TStationEvent OutcomeOf(const TStationDevice& d, TStationCause cause) const;

  std::shared_ptr<ILinkBackend> m_Backend;
  TStationSettings m_Settings;
  TCarried m_Carried;
  TClockSleep m_Clock;
  std::thread m_Thread;

  mutable std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_Woken = false;
  TStationLoop m_Loop;
  std::list<TJob> m_Jobs;  // Done guarded by m_Mutex; threads joined by the engine's thread
  std::atomic<bool> m_StopUpdates{false};
  bool m_Stopping = false;

  mutable std::mutex m_EventsMutex;
  std::condition_variable m_EventsWake;
  std::deque<TStationEvent> m_Events;
  std::size_t m_Dropped = 0;
  bool m_EndedTaken = false;
};

}  // namespace quentaris
