// Simulated devices kept between runs of --simulate: their state file, its lock, the device properties.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimBus.h"

namespace quentaris::cli {

// "[N:]key=value,key=value" of --sim-device: the properties a station schedule's plug line knows, for
// device N (1 = the first) or for every simulated device.
struct TSimDeviceSetting {
  int Device = 0;  // 0: every device
  std::map<std::string, std::string> Properties;
};
// False (error says why) for a setting that names no known property with a valid value.
bool ParseSimDeviceSetting(const std::string& text, TSimDeviceSetting& setting, std::string& error);

// The folder the simulated devices live in between runs: $XDG_STATE_HOME/quentaris/simulated (or
// ~/.local/state/quentaris/simulated); empty when neither XDG_STATE_HOME nor HOME is set.
std::string SimulatedFolder();

// The simulated devices' state, held for one run: Open takes the folder's lock (one simulated run at a time;
// the kernel lets go of it when the process ends, however it ends), Load puts the devices on a bus as they
// were left, Save writes them back in one rename.
class TSimStore {
 public:
  TSimStore() = default;
  ~TSimStore();
  TSimStore(const TSimStore&) = delete;
  TSimStore& operator=(const TSimStore&) = delete;

  bool Open(const std::string& folder, std::string& error);
  // Plugs `count` devices into the bus: those kept in the file as they were (all of them fresh with
  // `reset`), the others as new demo devices. A file that cannot be read is an error, not a fresh start.
  bool Load(int count, bool reset, const std::shared_ptr<sim::SimBus>& bus, std::string& error);
  // Writes the loaded bus's devices back (devices the file holds beyond them are kept as they were).
  bool Save(std::string& error);

 private:
  int m_Dir = -1;
  int m_Lock = -1;
  std::string m_Folder;
  std::shared_ptr<sim::SimBus> m_Bus;
  std::vector<std::string> m_Beyond;  // the file's devices past this run's count, as JSON text
};

}  // namespace quentaris::cli
