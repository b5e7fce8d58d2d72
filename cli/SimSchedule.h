// A script of simulated devices plugged in and unplugged over time, for trying the station without hardware.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimBus.h"

namespace quentaris::cli {

// One line of the script:
//   SECONDS plug N [version=V2.80] [variant=TQ|TQ-650] [battery=PERCENT] [restart=SECONDS] [fault=KIND]
//   SECONDS unplug N
//   SECONDS stop
// Device N has USB serial number QT00000N and device serial number 100000+N; plugged in again it is the
// same device (with what was written to it). Faults: silent, write, main-verify, never-back, aux-silent,
// aux-verify, version-after (back with its old version), read (a read-back reply is wrong), none. '#' starts
// a comment.
struct TScheduleEvent {
  enum class TKind { Plug, Unplug, Stop };
  double At = 0;
  TKind Kind = TKind::Plug;
  int Device = 0;
  // Plug: what the line sets (the rest stays as the device was, or as the demo device is).
  std::map<std::string, std::string> Properties;
  int Line = 0;
};

// One property of a plug line (also of --sim-device): whether it is known and its value valid.
bool CheckDeviceProperty(const std::string& key, const std::string& value);
// Sets checked properties into a device's model and faults (a fault replaces the faults before it).
void ApplyDeviceProperties(const std::map<std::string, std::string>& properties, sim::SimModel& model,
                           sim::SimFaults& faults);
// "silent|write|..." for messages.
std::string DeviceFaultNames();

// False (error names the line) for a script that cannot be read.
bool ParseSchedule(std::istream& in, std::vector<TScheduleEvent>& events, std::string& error);

// Plays a script against a simulated bus, in order of time (lines with the same time in their order).
class TSimSchedule {
 public:
  // restart: how long a new device takes to restart unless its line says (the demo's 2 s by default).
  TSimSchedule(std::vector<TScheduleEvent> events, std::shared_ptr<sim::SimBus> bus,
               std::chrono::milliseconds restart = std::chrono::seconds(2));

  // Carries out every event due at this time since the start; true when a stop was among them.
  bool Apply(std::chrono::steady_clock::duration elapsed);
  // Nothing left to carry out.
  [[nodiscard]] bool Done() const { return m_Next >= m_Events.size(); }

 private:
  std::vector<TScheduleEvent> m_Events;
  std::shared_ptr<sim::SimBus> m_Bus;
  std::map<int, std::shared_ptr<sim::SimDevice>> m_Devices;
  std::size_t m_Next = 0;
  std::chrono::milliseconds m_Restart;
};

}  // namespace quentaris::cli
