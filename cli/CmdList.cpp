// quentaris-cli list: every connected device and its firmware status.
#include "Commands.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Unfinished.h"

namespace quentaris::cli {

int CmdList(const TCliOptions& o, TCliEnv& env) {
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  std::vector<TListedDevice> devices;
  if (!ListNow(backend, devices, fatal)) return Fail(o, env, fatal);
  MarkUnfinished(devices, *env.Err);
  const TCarried carried = CarriedBuild();
  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) list.push_back(DeviceJson(d, carried.Version));
    *env.Out << Dump(nlohmann::json{{"carried_version", CarriedVersionText(carried)},
                                    {"build_variant", VariantName(carried.IsMobile)},
                                    {"devices", list}},
                     true)
             << '\n';
    return ExitOk;
  }
  WriteDeviceTable(*env.Out, devices, carried);
  return ExitOk;
}

}  // namespace quentaris::cli
