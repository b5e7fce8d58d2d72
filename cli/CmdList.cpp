// quentaris-cli list: every connected device and its firmware status.
#include "Commands.h"
#include "NoDevice.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Unfinished.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

// Opens the link, lists the devices once and shows them as a JSON document or a table. Devices the
// user may not open travel in a list of their own and are not marked as unfinished. The marking
// from the history comes before the choice of output, so both forms start from the same devices.
// Failures to open or list end through Fail.
int CmdList(const TCliOptions& o, TCliEnv& env) {
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  std::vector<TListedDevice> devices;
  std::vector<TListedDevice> noAccess;
  if (!ListNow(backend, devices, noAccess, fatal)) return Fail(o, env, fatal);
  MarkUnfinished(devices, env.HistoryStore, *env.Err);
  const TCarried carried = CarriedBuild();
  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
      nlohmann::json j = DeviceJson(d, carried.Version);
      const std::string finish = FinishCommand(d, carried);
      // Null rather than an empty string when there is nothing to finish, so the key is present
      // for each device.
      j["finish_command"] = finish.empty() ? nlohmann::json(nullptr) : nlohmann::json(finish);
      list.push_back(std::move(j));
    }
    nlohmann::json denied = nlohmann::json::array();
    for (const auto& d : noAccess) denied.push_back(NoAccessJson(d));
    nlohmann::json doc{{"carried_version", CarriedVersionText(carried)},
                       {"build_variant", VariantName(carried.IsMobile)},
                       {"devices", list},
                       {"no_access", denied}};
    if (!noAccess.empty()) doc["no_access_fix"] = kNoAccessFix;
    // The bus is looked at only when both lists are empty: a device without access still counts as
    // found.
    if (devices.empty() && noAccess.empty()) doc["next_steps"] = NoDeviceSteps(o, env, LookAtBus(backend), "list");
    *env.Out << Dump(doc, true) << '\n';
    // Finding no device is a valid answer here, not a failure.
    return ExitOk;
  }
  WriteDeviceTable(*env.Out, devices, noAccess, carried, OutWidth(env));
  if (devices.empty() && noAccess.empty()) {
    WriteSteps(*env.Out, NoDeviceSteps(o, env, LookAtBus(backend), "list"), OutWidth(env));
  }
  return ExitOk;
}

}  // namespace quentaris::cli
