// The station's rules: arrivals, departures, restarts that are no unplug, and what each device gets.
#include "StationRules.h"

#include <algorithm>
#include <set>
#include <utility>

#include "DeviceWords.h"
#include "DevUtils.h"
#include "History.h"
#include "UpdateSequence.h"

namespace quentaris {

namespace {

std::string Shown(const std::string& sw) { return AsciiText(DisplayVersion(Widen(sw))); }

constexpr const char* kNotStarted = "not started: the station stopped before its turn";
constexpr const char* kUnpluggedBeforeTurn = "not started: unplugged before its turn";

}  // namespace

// The count is the number of copies in one listing, so the text differs between a pair and a
// larger group.
std::string SharedSerialMessage(std::size_t count, const std::string& usbSerial) {
  return std::to_string(count) + " devices have the USB serial number " + usbSerial +
         "; connect only one of them to update it";
}

// Each outcome starts at 0 so that a front end reading the totals finds it by name before any
// device has reached it; Finish counts upward from here.
TStationLoop::TStationLoop(TStationRules rules) : m_Rules(std::move(rules)) {
  m_Totals = {{"updated", 0},     {"up-to-date", 0},  {"skipped", 0}, {"refused", 0},
              {"failed", 0},      {"interrupted", 0}, {"not-started", 0}};
}

// Compares one listing of the bus with the records kept, matching by description and USB serial
// number, and reports what changed. The first loop over the listing only counts, so that the first
// of several twins is already known to be one. New records are then added, and last the absent
// ones are judged. Call it only with a listing that worked: an empty one makes each queued device
// count as unplugged.
TStationStep TStationLoop::Pass(const std::vector<TUsbPresence>& listed,
                                std::chrono::steady_clock::time_point now) {
  TStationStep step;
  std::map<std::pair<std::string, std::string>, std::size_t> present;
  for (const TUsbPresence& u : listed) ++present[{u.Name, u.Sn}];
  for (const TUsbPresence& u : listed) {
    const std::size_t count = present.at({u.Name, u.Sn});
    std::vector<TStationDevice*> known;
    for (auto& [id, d] : m_Devices) {
      if (d.Device.Data.Name == u.Name && d.Device.Data.SN == u.Sn) known.push_back(&d);
    }
    // Twins: each listed copy gets a record of its own; none is updated, the driver cannot tell them apart.
    if (count > 1) {
      // A record that is already finished keeps its outcome and only gets the mark. Example: a
      // queued device gains a twin, so count is 2; it leaves the queue as failed here, and the
      // twin gets its own record below, failed from the start.
      for (TStationDevice* d : known) {
        if (d->SharedSerial) continue;
        d->SharedSerial = true;
        d->Twins = count;
        if (d->Phase == TStationPhase::Queued) {
          m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), d->Id), m_Queue.end());
          Finish(*d, "failed", SharedSerialMessage(count, u.Sn), now);
          step.Finished.push_back(d->Id);
        }
        // One being identified gets the same when its identification ends; one updating is past helping: the
        // update checks the device it reaches after each restart.
      }
    }
    // Each listed copy adds at most one record, and known is gathered anew for each. With three
    // copies and no record the sizes met are 0, 1 and 2, so three are added; on the next pass all
    // three find 3 and nothing is added.
    if (known.size() >= count) {
      for (TStationDevice* d : known) {
        // Being listed again ends the grace for a restart: the next absence counts as an unplug at
        // once.
        if (d->Phase == TStationPhase::Finished) d->SeenSinceFinish = true;
      }
      continue;
    }
    // After a stop nothing new is taken, but records already kept are still followed until they
    // leave.
    if (m_Stopping) continue;
    TStationDevice d;
    d.Id = m_NextId++;
    d.Device.Data.Name = u.Name;
    d.Device.Data.SN = u.Sn;
    d.Device.Entry = u.Entry;
    d.Device.NoAccess = u.Entry.NoAccess;
    step.Arrived.push_back(d.Id);
    if (count > 1) {
      d.SharedSerial = true;
      d.Twins = count;
      Finish(d, "failed", SharedSerialMessage(count, u.Sn), now);
      step.Finished.push_back(d.Id);
    } else {
      step.Identify.push_back(d.Id);
    }
    m_Devices.emplace(d.Id, std::move(d));
  }
  for (auto it = m_Devices.begin(); it != m_Devices.end();) {
    TStationDevice& d = it->second;
    bool gone = false;
    if (present.count({d.Device.Data.Name, d.Device.Data.SN}) == 0) {
      switch (d.Phase) {
        case TStationPhase::Identifying:
        case TStationPhase::Updating:
          // The job finds out for itself; an update's restarts take the device off the bus on purpose.
          break;
        case TStationPhase::Queued:
          gone = true;
          // The id must leave the queue together with the record: StartUpdates looks it up with
          // at(), which throws for an erased one.
          m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), d.Id), m_Queue.end());
          Finish(d, "not-started", kUnpluggedBeforeTurn, now);
          step.NotStarted.push_back(d.Id);
          break;
        case TStationPhase::Finished:
          // A finished device that is absent stays only while all three conditions hold. With a
          // grace of 10 s, one that finished at 100 s and has not been listed since is kept at 109
          // s and leaves at 110 s.
          gone = !(d.MayBeRestarting && !d.SeenSinceFinish && now - d.FinishedAt < m_Rules.RestartGrace);
          break;
      }
    }
    if (gone) {
      // The record moves into the step because the caller still needs its outcome and data, while
      // Device gives null for this id from now on.
      step.Left.push_back(std::move(d));
      it = m_Devices.erase(it);
    } else {
      ++it;
    }
  }
  return step;
}

// Takes the result of an identification and decides what the device gets. True means it was
// queued; false means its outcome is set, or that the record no longer exists. The first rule that
// applies decides, so the order of the checks matters.
bool TStationLoop::Identified(std::size_t id, const TListedDevice& device,
                              std::chrono::steady_clock::time_point now) {
  const auto it = m_Devices.find(id);
  if (it == m_Devices.end()) return false;
  TStationDevice& d = it->second;
  // The name, serial number, entry and access flag stay those of the listing. A device that was
  // not tried comes with an empty result, and with a blank name or serial number Pass would take
  // the record as gone and the device as a new arrival.
  const TListedDevice seen = d.Device;
  d.Device = device;
  d.Device.Data.Name = seen.Data.Name;
  d.Device.Data.SN = seen.Data.SN;
  d.Device.Entry = seen.Entry;
  d.Device.NoAccess = seen.NoAccess;
  const TDeviceData& data = d.Device.Data;
  const THistoryWord history = m_Rules.History ? m_Rules.History(d.Device) : THistoryWord{};
  d.Device.Unfinished = history.Unfinished;
  if (d.SharedSerial) {
    Finish(d, "failed", SharedSerialMessage(d.Twins, data.SN), now);
    return false;
  }
  // Checked before the missing answer, because such a device was never asked and would otherwise
  // be reported as silent.
  if (d.Device.NoAccess) {
    Finish(d, "failed", NoAccessMessage(), now);
    return false;
  }
  if (!device.Identified && device.Bootloader != TBootloader::None) {
    // Held in a bootloader: finished from there when its description names this build's variant.
    const std::optional<bool> variant = VariantOfDescription(data.Name);
    // A description that names no variant gives an empty optional, which equals neither variant,
    // so it falls through to the refusal below.
    if (variant == std::optional<bool>(m_Rules.BuildIsMobile)) {
      if (m_Stopping) {
        Finish(d, "not-started", kNotStarted, now);
        return false;
      }
      d.Phase = TStationPhase::Queued;
      m_Queue.push_back(id);
      return true;
    }
    // The rule of update --all: another variant is skipped; no variant at all is refused, since nobody can
    // say which firmware it needs.
    d.Refused = !variant.has_value();
    Finish(d, "skipped",
           std::string("held in its ") +
               (device.Bootloader == TBootloader::Aux ? "auxiliary" : "main") +
               " controller's bootloader, its firmware incomplete; " +
               (variant ? std::string("it is a ") + VariantName(*variant) + ", and this firmware is for the " +
                              VariantName(m_Rules.BuildIsMobile)
                        : "its USB description \"" + data.Name + "\" names neither variant"),
           now);
    return false;
  }
  if (!device.Identified) {
    // The history says whether its main controller was written.
    if (history.Unfinished) {
      Finish(d, "failed",
             "did not answer identification (command 37); its update of " + history.Unfinished->Time +
                 " did not finish (" + history.Unfinished->FailedStep +
                 ") after its main controller was written, so the device is unfinished",
             now);
    } else {
      Finish(d, "failed", "did not answer identification (command 37); nothing was programmed", now);
    }
    return false;
  }
  // Force is not consulted here: it overrides the version rules, not the variant.
  if (data.IsMobile != m_Rules.BuildIsMobile) {
    Finish(d, "skipped",
           std::string("a ") + VariantName(data.IsMobile) + "; this firmware is for the " +
               VariantName(m_Rules.BuildIsMobile),
           now);
    return false;
  }
  const bool unfinished = history.Unfinished.has_value();
  const int slot = FirmwareStatusSlotFor(data.Sw, m_Rules.Carried);
  const std::string carried = AsciiText(DisplayVersion(m_Rules.Carried));
  // This has to come before the up-to-date rule. At slot 23 without Force, an unreadable history
  // skips the device, a readable one with an unfinished update lets it go on, and a readable one
  // without gives up-to-date.
  if (!m_Rules.Force && !history.Readable && slot == 23) {
    Finish(d, "skipped",
           "reports " + Shown(data.Sw) +
               ", but the update history cannot be read, so whether its last update finished is unknown; "
               "--force updates it",
           now);
    return false;
  }
  if (!m_Rules.Force && !unfinished && slot == 23) {
    Finish(d, "up-to-date", "already at " + Shown(data.Sw), now);
    return false;
  }
  // Newer firmware is never replaced without --force, also on a device whose last update did not finish: the
  // same rule as list and update, and the note names the command that would.
  if (!m_Rules.Force && slot == 24) {
    Finish(d, "skipped",
           "has newer firmware (" + Shown(data.Sw) + ") than " + carried +
               (unfinished ? ", and " + UnfinishedWhy(*history.Unfinished, true) + "; run `" +
                                 UpdateCommandFor(d.Device, m_Rules.Carried) + "` to finish it with " + carried
                           : std::string()),
           now);
    return false;
  }
  // The level counts only if the device reported one, a value equal to the limit is already too
  // low, and Force does not lift this rule.
  if (device.BatteryReported && data.Battery <= kLowBatteryLimit) {
    Finish(d, "skipped",
           "battery at " + std::to_string(data.Battery) +
               " %, too low to update; charge it and plug it in again",
           now);
    return false;
  }
  // The stop may have come while identification ran. Stop has emptied the queue by then and
  // StartUpdates takes nothing more, so a device queued now would never get an outcome.
  if (m_Stopping) {
    Finish(d, "not-started", kNotStarted, now);
    return false;
  }
  d.Phase = TStationPhase::Queued;
  m_Queue.push_back(id);
  return true;
}

// Takes devices in the order they were queued, as far as job slots are free; a Jobs setting below
// 1 still allows one. With Jobs 2, one update running and 5, 7 and 9 queued, only 5 starts. The
// phase changes here, before the job exists, so that Pass already accepts the device's absence.
std::vector<std::size_t> TStationLoop::StartUpdates() {
  std::vector<std::size_t> start;
  while (!m_Stopping && !m_Queue.empty() && m_Updating < std::max(1, m_Rules.Jobs)) {
    const std::size_t id = m_Queue.front();
    m_Queue.pop_front();
    m_Devices.at(id).Phase = TStationPhase::Updating;
    ++m_Updating;
    start.push_back(id);
  }
  return start;
}

void TStationLoop::Finished(std::size_t id, const std::string& outcome, const std::string& message,
                            bool mayBeRestarting, std::chrono::steady_clock::time_point now) {
  const auto it = m_Devices.find(id);
  if (it == m_Devices.end()) return;
  // Only a device in the Updating phase holds a slot, so a repeated call cannot free a second one.
  if (it->second.Phase == TStationPhase::Updating) --m_Updating;
  Finish(it->second, outcome, message, now);
  // Set after Finish, which clears it.
  it->second.MayBeRestarting = mayBeRestarting;
}

// Devices being identified or updated are left to their jobs, which report later. The ids are
// copied before the queue is cleared so the caller can announce them; a second call finds the
// queue empty and returns none.
std::vector<std::size_t> TStationLoop::Stop(std::chrono::steady_clock::time_point now) {
  m_Stopping = true;
  std::vector<std::size_t> dropped(m_Queue.begin(), m_Queue.end());
  for (std::size_t id : dropped) Finish(m_Devices.at(id), "not-started", kNotStarted, now);
  m_Queue.clear();
  return dropped;
}

// Queued devices do not count, since no job works on them.
bool TStationLoop::Busy() const {
  return std::any_of(m_Devices.begin(), m_Devices.end(), [](const auto& kv) {
    return kv.second.Phase == TStationPhase::Identifying || kv.second.Phase == TStationPhase::Updating;
  });
}

// The pointer holds until Pass erases that record; adding other devices does not move it. Use it
// under the same lock as the call.
const TStationDevice* TStationLoop::Device(std::size_t id) const {
  const auto it = m_Devices.find(id);
  return it == m_Devices.end() ? nullptr : &it->second;
}

// Sets the outcome and adds it to the totals, once per call. The queue and the count of running
// updates are the caller's to correct. The restart marks are reset, so the grace is measured from
// this moment.
void TStationLoop::Finish(TStationDevice& d, const std::string& outcome, const std::string& message,
                          std::chrono::steady_clock::time_point now) {
  d.Phase = TStationPhase::Finished;
  d.Outcome = outcome;
  d.Message = message;
  d.MayBeRestarting = false;
  d.SeenSinceFinish = false;
  d.FinishedAt = now;
  if (!outcome.empty()) ++m_Totals[outcome];
}

}  // namespace quentaris
