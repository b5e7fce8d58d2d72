// The station's engine: the bus, the rules and the jobs; front ends only take its events.
#include "StationEngine.h"

#include <algorithm>
#include <utility>

#include "HistoryStore.h"
#include "ScanPublication.h"

namespace quentaris {

namespace {

using TTime = std::chrono::steady_clock::time_point;

// A device just plugged in may need a moment before it answers.
constexpr int kIdentifyTries = 4;
constexpr std::chrono::milliseconds kIdentifyRetry{500};

// The history's word on a device: whether its last update was begun and not completed (its new main
// controller may report the carried version already, and it is updated all the same), or that nobody knows
// because the history cannot be read.
THistoryWord HistoryWordFor(const std::string& historyPath, const TListedDevice& device) {
  return HistoryWordIn(historyPath, device.Identified ? device.Data.SNS : std::string(), device.Data.SN);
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

}  // namespace

// An update's progress as events: they only queue, so the device never waits on a front end.
class TStationEngine::TWatch : public IDeviceUpdateWatch {
 public:
  TWatch(TStationEngine& engine, std::size_t id) : m_Engine(engine), m_Id(id) {}
  void Stage(TUpdateStage stage, int percent) override { Send(TStationEvent::TKind::Stage, stage, percent); }
  void Progress(TUpdateStage stage, int percent) override { Send(TStationEvent::TKind::Progress, stage, percent); }
  void Warning(const std::string& text) override {
    TStationEvent e;
    e.Kind = TStationEvent::TKind::Warning;
    e.Id = m_Id;
    e.Text = text;
    m_Engine.Emit(std::move(e));
  }

 private:
  void Send(TStationEvent::TKind kind, TUpdateStage stage, int percent) {
    TStationEvent e;
    e.Kind = kind;
    e.Id = m_Id;
    e.Stage = stage;
    e.Percent = percent;
    m_Engine.Emit(std::move(e), true);
  }

  TStationEngine& m_Engine;
  std::size_t m_Id;
};

TStationEngine::TStationEngine(std::shared_ptr<ILinkBackend> backend, TStationSettings settings)
    : m_Backend(std::move(backend)),
      m_Settings(std::move(settings)),
      m_Carried{m_Settings.Rules.Carried, m_Settings.Rules.BuildIsMobile},
      m_Clock(m_Settings.Clock.OrReal()),
      m_Loop([this] {
        TStationRules rules = m_Settings.Rules;
        if (!rules.History) {
          rules.History = [path = m_Settings.Update.HistoryStore](const TListedDevice& d) {
            return HistoryWordFor(path, d);
          };
        }
        return rules;
      }()) {}

TStationEngine::~TStationEngine() {
  if (!m_Thread.joinable()) return;
  Stop("", true);
  m_Thread.join();
}

void TStationEngine::Start() { m_Thread = std::thread([this] { Run(); }); }

void TStationEngine::Emit(TStationEvent event, bool droppable) {
  std::lock_guard lock(m_EventsMutex);
  if (droppable && m_Events.size() >= m_Settings.EventLimit) {
    ++m_Dropped;
    return;
  }
  m_Events.push_back(std::move(event));
  m_EventsWake.notify_all();
}

bool TStationEngine::Take(std::vector<TStationEvent>& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_EventsMutex);
  m_EventsWake.wait_until(lock, deadline, [this] { return !m_Events.empty() || m_EndedTaken; });
  while (!m_Events.empty()) {
    if (m_Events.front().Kind == TStationEvent::TKind::Ended) m_EndedTaken = true;
    out.push_back(std::move(m_Events.front()));
    m_Events.pop_front();
  }
  return !m_EndedTaken;
}

TStationState TStationEngine::State() const {
  TStationState s;
  {
    std::lock_guard lock(m_Mutex);
    s.Totals = m_Loop.Totals();
    s.Stopping = m_Stopping;
    s.StopUpdates = m_StopUpdates;
    s.Busy = m_Loop.Busy();
    s.Present = m_Loop.Present();
    s.Updating = m_Loop.Updating();
  }
  std::lock_guard lock(m_EventsMutex);
  s.Dropped = m_Dropped;
  return s;
}

TStationEvent TStationEngine::OutcomeOf(const TStationDevice& d, TStationCause cause) const {
  TStationEvent e;
  e.Kind = TStationEvent::TKind::Outcome;
  e.Id = d.Id;
  e.Device = d.Device;
  e.When = std::chrono::system_clock::now();
  e.Outcome = d.Outcome;
  e.Message = d.Message;
  e.Cause = cause;
  if (cause == TStationCause::Identification && d.SharedSerial) e.Cause = TStationCause::SharedSerial;
  if (cause == TStationCause::Identification && d.Refused) e.Cause = TStationCause::Refused;
  return e;
}

void TStationEngine::Stop(const std::string& why, bool stopUpdates) {
  std::lock_guard lock(m_Mutex);
  TStationEvent e;
  e.Kind = TStationEvent::TKind::Stopping;
  e.Text = why;
  if (m_Stopping && (m_StopUpdates || !stopUpdates)) {
    e.Again = true;
  } else {
    const bool first = !m_Stopping;
    m_Stopping = true;
    if (stopUpdates) m_StopUpdates = true;
    if (first) {
      for (std::size_t id : m_Loop.Stop(m_Clock.Now())) Emit(OutcomeOf(*m_Loop.Device(id), TStationCause::Stopped));
    }
  }
  e.StopUpdates = m_StopUpdates;
  e.Busy = m_Loop.Busy();
  Emit(std::move(e));
  m_Woken = true;
  m_Wake.notify_all();
}

void TStationEngine::Spawn(std::function<void()> body) {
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

void TStationEngine::JoinFinished(bool all) {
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

void TStationEngine::StartIdentification(std::size_t id) {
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
    // A device this user may not open is not tried: the fix is the user's (the outcome says which).
    const TListedDevice identified = noAccess ? TListedDevice{} : IdentifyArrival(m_Backend, name, sn, m_Clock);
    std::lock_guard lock(m_Mutex);
    const bool update = m_Loop.Identified(id, identified, m_Clock.Now());
    const TStationDevice* d = m_Loop.Device(id);
    if (d == nullptr) return;
    TStationEvent e;
    e.Kind = TStationEvent::TKind::Identified;
    e.Id = id;
    e.Device = d->Device;
    e.When = std::chrono::system_clock::now();
    e.Queued = update;
    Emit(std::move(e));
    if (!update && !d->Outcome.empty()) Emit(OutcomeOf(*d, TStationCause::Identification));
    m_Woken = true;
    m_Wake.notify_all();
  });
}

void TStationEngine::StartUpdate(std::size_t id) {
  TListedDevice device;
  {
    std::lock_guard lock(m_Mutex);
    device = m_Loop.Device(id)->Device;
    TStationEvent e;
    e.Kind = TStationEvent::TKind::Started;
    e.Id = id;
    e.Device = device;
    e.When = std::chrono::system_clock::now();
    Emit(std::move(e));
  }
  Spawn([this, id, device] {
    TWatch watch(*this, id);
    TDeviceUpdate done = RunDeviceUpdate(device, m_Backend, m_Carried, watch, m_StopUpdates, m_Settings.Update);
    std::lock_guard lock(m_Mutex);
    // An attempt that ended with a restart it did not wait out leaves the device off the bus for a while:
    // until it shows up again, its absence is not yet an unplug. One whose update waited for its device and
    // gave up
    // ("did not come back ... reconnect the device") is unplugged at once, and a reconnection is a new
    // arrival.
    m_Loop.Finished(id, done.Outcome, done.Message, done.EndedRestarting, m_Clock.Now());
    TStationEvent e;
    e.Kind = TStationEvent::TKind::Outcome;
    e.Id = id;
    e.Device = device;
    e.When = std::chrono::system_clock::now();
    e.Outcome = std::move(done.Outcome);
    e.Message = std::move(done.Message);
    e.Cause = TStationCause::Update;
    e.Ran = done.Ran;
    e.Update = std::move(done.Update);
    e.Seconds = done.Seconds;
    e.Record = std::move(done.Record);
    Emit(std::move(e));
  });
}

void TStationEngine::Wait() {
  if (m_Settings.Lockstep) {
    // The jobs end before time moves on; a stop asked for meanwhile still reaches them through its flag.
    std::unique_lock lock(m_Mutex);
    m_Wake.wait(lock, [this] {
      return std::all_of(m_Jobs.begin(), m_Jobs.end(), [](const TJob& j) { return j.Done; });
    });
    lock.unlock();
    m_Clock.Sleep(kCycle);
    return;
  }
  if (m_Settings.Clock.Sleep) {
    m_Clock.Sleep(kCycle);
    return;
  }
  // A job's end or a stop wakes the loop early, so a free job slot is taken at once.
  std::unique_lock lock(m_Mutex);
  m_Wake.wait_for(lock, kCycle, [this] { return m_Woken; });
  m_Woken = false;
}

void TStationEngine::Run() {
  const TTime start = m_Clock.Now();
  TContext listCtx;
  PrepareContext(listCtx, m_Backend);
  std::vector<TUsbPresence> listed;
  bool listFailedSaid = false;
  bool firstLook = true;  // no listing of the bus has worked yet
  for (;;) {
    const TTime now = m_Clock.Now();
    if (m_Settings.EachPass) {
      if (const std::optional<std::string> why = m_Settings.EachPass(now - start)) Stop(*why, true);
    }
    // A listing that failed says nothing about who is there: no device counts as unplugged by it.
    const bool listedOk = ListUsb(listCtx.Link, m_Settings.Ports, listed);
    std::vector<std::size_t> identify;
    std::vector<std::size_t> updates;
    {
      std::lock_guard lock(m_Mutex);
      if (!listedOk && !listFailedSaid) {
        TStationEvent e;
        e.Kind = TStationEvent::TKind::ListingFailed;
        Emit(std::move(e));
      }
      listFailedSaid = !listedOk;
      const TStationStep step = listedOk ? m_Loop.Pass(listed, now) : TStationStep{};
      for (std::size_t id : step.Arrived) {
        TStationEvent e;
        e.Kind = TStationEvent::TKind::Arrived;
        e.Id = id;
        e.Device = m_Loop.Device(id)->Device;
        e.When = std::chrono::system_clock::now();
        e.AtStart = firstLook;
        Emit(std::move(e));
      }
      if (listedOk) firstLook = false;
      for (std::size_t id : step.Finished) Emit(OutcomeOf(*m_Loop.Device(id), TStationCause::SharedSerial));
      for (const TStationDevice& d : step.Left) {
        // Unplugged while it waited for its turn: its outcome, then its departure.
        if (std::find(step.NotStarted.begin(), step.NotStarted.end(), d.Id) != step.NotStarted.end()) {
          Emit(OutcomeOf(d, TStationCause::Unplugged));
        }
        TStationEvent e;
        e.Kind = TStationEvent::TKind::Left;
        e.Id = d.Id;
        e.Device = d.Device;
        e.When = std::chrono::system_clock::now();
        Emit(std::move(e));
      }
      identify = step.Identify;
      updates = m_Loop.StartUpdates();
    }
    for (std::size_t id : identify) StartIdentification(id);
    for (std::size_t id : updates) StartUpdate(id);
    JoinFinished(false);
    bool done = false;
    {
      std::lock_guard lock(m_Mutex);
      done = m_Stopping && !m_Loop.Busy() && m_Jobs.empty();
    }
    if (done) break;
    Wait();
  }
  JoinFinished(true);
  try {
    listCtx.Link.UsbClose(false);
  } catch (...) {
  }
  std::lock_guard lock(m_Mutex);
  TStationEvent e;
  e.Kind = TStationEvent::TKind::Ended;
  Emit(std::move(e));
}

}  // namespace quentaris
