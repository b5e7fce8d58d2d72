// The station's bookkeeping: devices coming and going, what each one gets, and the once-per-plug rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DeviceList.h"
#include "History.h"
#include "HistoryStore.h"

namespace quentaris {

// A device as the driver lists it, without opening it.
struct TUsbPresence {
  std::string Name;  // USB description
  std::string Sn;    // USB serial number
  TLinkEntry Entry;  // as the enumeration saw it: port path, whether this user may open it
};

enum class TStationPhase {
  Identifying,  // a job asks the device who it is
  Queued,       // to be updated, waiting for a free job
  Updating,
  Finished,  // updated, failed, or status only: nothing more until it is unplugged
};


struct TStationDevice {
  std::size_t Id = 0;
  TStationPhase Phase = TStationPhase::Identifying;
  TListedDevice Device;  // Name and SN from the bus; the rest once identified
  // when Finished: updated, up-to-date, skipped, failed, interrupted, not-started ("" for none)
  std::string Outcome;
  std::string Message;
  // The attempt ended while the device may be restarting (its last restart was not seen to end): a short
  // absence then is the restart, not an unplug.
  bool MayBeRestarting = false;
  bool SeenSinceFinish = false;
  // Another device on the bus has the same USB serial number: neither can be told apart from the other.
  bool SharedSerial = false;
  // Its outcome is a refusal (TStationCause::Refused) rather than a plain skip.
  bool Refused = false;
  std::size_t Twins = 0;  // how many were listed with it
  std::chrono::steady_clock::time_point FinishedAt;
};

struct TStationRules {
  bool BuildIsMobile = true;
  std::u16string Carried;
  bool Force = false;
  int Jobs = 1;
  // The history's word on a device (identified or not): one whose last update was begun and not completed is
  // updated again even at the carried version; with no word (an unreadable history) a device at the carried
  // version is updated only with Force.
  std::function<THistoryWord(const TListedDevice&)> History;
  // How long a device that may be restarting can be off the bus before that counts as an unplug; longer than
  // the reconnection watch's 12.5 s.
  std::chrono::milliseconds RestartGrace{20000};
};

// What one pass over the bus brought: rows to add and remove, identifications to start, devices that got
// their outcome at once (two devices with one USB serial number).
struct TStationStep {
  std::vector<std::size_t> Arrived;
  std::vector<TStationDevice> Left;
  std::vector<std::size_t> Identify;
  std::vector<std::size_t> Finished;
  // Unplugged while they waited for their turn: in Left, finished there as not-started.
  std::vector<std::size_t> NotStarted;
};

// "2 devices have the USB serial number QT000001; connect only one of them to update it"
std::string SharedSerialMessage(std::size_t count, const std::string& usbSerial);

// No threads and no clock of its own: the station feeds it each pass over the bus and each job's end, with
// the time. A device is known by its USB description and serial number from its arrival until it is
// unplugged; while known it is identified once and updated at most once. Absence while a job works on the
// device is its restart; after the job, absence counts as an unplug at once unless the attempt ended while
// the device may have been restarting, which gets RestartGrace. A device unplugged while it waits for its
// turn is finished as not-started.
class TStationLoop {
 public:
  explicit TStationLoop(TStationRules rules);

  // listed: a good listing of the bus. A listing that failed is no pass: it says nothing about who is there.
  TStationStep Pass(const std::vector<TUsbPresence>& listed, std::chrono::steady_clock::time_point now);
  // Identification ended (device.Identified false: no answer). True when the device is to be updated; else it
  // is finished with its status.
  bool Identified(std::size_t id, const TListedDevice& device, std::chrono::steady_clock::time_point now);
  // The queued devices that may start now (at most Jobs updating at once); they are Updating from here.
  std::vector<std::size_t> StartUpdates();
  void Finished(std::size_t id, const std::string& outcome, const std::string& message, bool mayBeRestarting,
                std::chrono::steady_clock::time_point now);
  // No new identifications or updates; queued devices are finished as not-started (returned), as are devices
  // whose identification ends later and calls for an update.
  std::vector<std::size_t> Stop(std::chrono::steady_clock::time_point now);

  [[nodiscard]] bool Stopping() const { return m_Stopping; }
  // An identification or an update is running.
  [[nodiscard]] bool Busy() const;
  [[nodiscard]] const TStationDevice* Device(std::size_t id) const;
  // Devices known (plugged in and not yet seen gone), and those updating.
  [[nodiscard]] int Present() const { return static_cast<int>(m_Devices.size()); }
  [[nodiscard]] int Updating() const { return m_Updating; }
  // Outcomes so far, every outcome named (0 when none).
  [[nodiscard]] const std::map<std::string, int>& Totals() const { return m_Totals; }

 private:
  void Finish(TStationDevice& d, const std::string& outcome, const std::string& message,
              std::chrono::steady_clock::time_point now);

  TStationRules m_Rules;
  std::map<std::size_t, TStationDevice> m_Devices;
  std::deque<std::size_t> m_Queue;
  std::size_t m_NextId = 0;
  int m_Updating = 0;
  bool m_Stopping = false;
  std::map<std::string, int> m_Totals;
};

}  // namespace quentaris
