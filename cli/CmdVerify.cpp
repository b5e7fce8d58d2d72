// quentaris-cli verify: read each chosen device's two controllers back and compare them with the carried images.
#include <memory>

#include "Commands.h"
#include "DeviceChoice.h"
#include "NoDevice.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "ReadJobs.h"

namespace quentaris::cli {

// Compares the two controllers of the chosen devices with the images this program carries. The
// listed devices are narrowed by ChooseDevices and put one by one to MayRead; those it accepts go
// to RunReadJobs through pointers into results, while refused ones keep their outcome there. The
// exit code and the report are then made from the whole of results.
int CmdVerify(const TCliOptions& o, TCliEnv& env) {
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  const TCarried carried = CarriedBuild();

  std::vector<TListedDevice> listed;
  if (!ListForReading(backend, listed, fatal)) return Fail(o, env, fatal);
  std::vector<TListedDevice> chosen;
  if (!ChooseDevices(o, listed, chosen, fatal)) {
    // With nothing listed, the result of NoDeviceFailure replaces whatever failure ChooseDevices
    // set.
    if (listed.empty()) fatal = NoDeviceFailure(o, env, backend, "verify");
    return Fail(o, env, fatal);
  }

  std::vector<TReadJobResult> results(chosen.size());
  // Points into results, so that vector must not grow or be reordered from here on.
  std::vector<TReadJobResult*> todo;
  TProgressBoard board(*env.Err, BoardOptions(o, env));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    results[i].Device = chosen[i];
    if (MayRead(o, carried, results[i], true)) {
      todo.push_back(&results[i]);
    } else {
      board.Message(DeviceName(results[i].Device) + ": " + results[i].Outcome + " - " + results[i].Message);
    }
  }
  std::unique_ptr<TEventWriter> events;
  if (o.Events) {
    events = std::make_unique<TEventWriter>(*env.Out, env.OutQueue);
    WriteRefusedReadEvents(*events, results, todo, carried, true);
  }
  RunReadJobs(o, env, backend, carried, true, todo, board, {}, events.get());

  const int exit = CommandExitCode(results);
  // --events wins when both flags are set; the single JSON document is then not printed.
  if (events) {
    WriteReadSummary(*events, results, exit);
  } else if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(ReadResultJson(r, carried, true));
    *env.Out << Dump(nlohmann::json{{"carried_version", CarriedVersionText(carried)},
                                    {"devices", list},
                                    {"exit_code", exit}},
                     true)
             << '\n';
  } else {
    WriteReadResultsText(*env.Out, results);
  }
  return exit;
}

}  // namespace quentaris::cli
