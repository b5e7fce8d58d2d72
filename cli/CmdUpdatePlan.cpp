// quentaris-cli update --dry-run: the update's checks on each device and its plan, without changing anything.
#include <chrono>

#include "Commands.h"
#include "DevUtils.h"
#include "HeadlessHost.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Programming.h"

namespace quentaris::cli {

namespace {

// The update's own checks on one device, up to the first command that would change it.
void CheckDevice(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried) {
  const auto start = std::chrono::steady_clock::now();
  TContext ctx;
  PrepareContext(ctx, backend);
  TUpdateRequest request;
  request.Chosen = r.Device.Data;
  request.Selected = r.Device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  if (!r.Device.Identified) request.FromBootloader = r.Device.Bootloader;
  try {
    THeadlessUpdateHost host(ctx);
    r.Update = CheckUpdate(ctx, host, request);
    r.Ran = true;
  } catch (const std::exception& e) {
    r.Update = TUpdateOutcome{};
    r.Update.FailedStep = TUpdateStep::Identify;
    r.Message = std::string("unexpected error: ") + e.what();
  }
  ctx.Link.UsbClose(false);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.Update.Ok) {
    // The ranges the two programming sequences would write: the main one by the row identification chose.
    const TProgRange main = MainProgramRange(ctx.CurSensorType);
    SelectSensorType(ctx, AuxImageRow);
    const TProgRange aux = AuxProgramRange(ctx.CurSensorType).value_or(TProgRange{});
    r.Outcome = "would-update";
    const std::string auxText = "auxiliary controller " + HexAddress(aux.First) + ".." + HexAddress(aux.Last);
    // From the auxiliary bootloader the main controller, complete, is left as it is.
    if (request.FromBootloader == TBootloader::Aux) {
      r.Message = "from its auxiliary bootloader: " + auxText + " only (written, verified and restarted)";
      return;
    }
    r.Message = std::string(request.FromBootloader == TBootloader::Main ? "from its main bootloader: " : "") +
                "main controller " + HexAddress(main.First) + ".." + HexAddress(main.Last) + ", then " + auxText +
                " (each written, verified and restarted)";
    return;
  }
  r.Outcome = "failed";
  r.Exit = ExitCodeFor(r.Update.FailedStep);
  if (r.Message.empty()) r.Message = "would not update: " + DescribeFailure(r.Update);
}

}  // namespace

int CmdUpdatePlan(const TCliOptions& o, TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                  const TCarried& carried, std::vector<TDeviceResult>& results,
                  const std::vector<TDeviceResult*>& todo) {
  for (TDeviceResult* r : todo) CheckDevice(*r, backend, carried);
  int exit = ExitOk;
  for (const auto& r : results) {
    if (exit == ExitOk && r.Exit != ExitOk) exit = r.Exit;
  }
  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(ResultJson(r, carried));
    *env.Out << Dump(nlohmann::json{{"carried_version", CarriedVersionText(carried)},
                                    {"dry_run", true},
                                    {"devices", list},
                                    {"exit_code", exit}},
                     true)
             << '\n';
  } else {
    WritePlanText(*env.Out, results, carried, OutWidth(env));
  }
  return exit;
}

}  // namespace quentaris::cli
