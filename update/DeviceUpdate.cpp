// One device's whole update without a window: the sequence, its record in the history, its outcome in words.
#include "DeviceUpdate.h"

#include <algorithm>
#include <thread>

#include "HeadlessHost.h"
#include "HistoryStore.h"
#include "Programming.h"
#include "Resources.h"

namespace quentaris {

namespace {

class TDeviceUpdateUi : public IUiHost {
 public:
  TDeviceUpdateUi(IDeviceUpdateWatch& watch, bool quickWaits) : m_Watch(watch), m_Quick(quickWaits) {}
  [[nodiscard]] int ProgressPosition() const override { return m_Position; }
  void SetProgressPosition(int position) override {
    m_Position = std::clamp(position, 0, 100);
    m_Watch.Progress(m_Stage, m_Position);
  }
  void SetProgressVisible(bool) override {}
  void PanelText(const std::u16string&) override {}
  void ProcessMessages() override {}
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override {
    if (!m_Quick) std::this_thread::sleep_until(deadline);
  }
  // Nobody can answer a question in the middle of an update here: a doubtful image is refused.
  bool AskYesCancel(const std::u16string&) override { return false; }
  void StageChanged(TUpdateStage stage) override {
    m_Stage = stage;
    m_Watch.Stage(stage, m_Position);
  }

 private:
  IDeviceUpdateWatch& m_Watch;
  bool m_Quick;
  int m_Position = 0;
  TUpdateStage m_Stage = TUpdateStage::Preparing;
};

// Whether the device may still be restarting when the sequence ends: only where the sequence sent a restart
// and did not watch for the device's return afterwards.
bool EndedRestarting(const TUpdateOutcome& o) {
  // Thrown from somewhere inside the sequence: where the device stands is not known.
  if (!o.Error.empty()) return true;
  switch (o.FailedStep) {
    case TUpdateStep::VerifyAux:
      return true;  // the auxiliary controller is restarted after its verification
    case TUpdateStep::ProgramMain:
    case TUpdateStep::ProgramAux:
      // A restart the controller did not acknowledge may have been carried out all the same.
      return o.Code == ProgRestartFailed;
    default:
      // Before the first restart, or after a watch for the device's return that saw it or gave up on it.
      return false;
  }
}

}  // namespace

void PrepareContext(TContext& ctx, const std::shared_ptr<ILinkBackend>& backend) {
  ctx.LanguageId = LangEnglish;
  ctx.FindResource = FindEmbeddedResource;
  // Driver errors are reported by the front end's own words, not as raw driver texts.
  ctx.Link.ReportSwitch = false;
  ctx.Link.SetBackend(backend);
}

TDeviceUpdate RunDeviceUpdate(const TListedDevice& device, const std::shared_ptr<ILinkBackend>& backend,
                              const TCarried& carried, IDeviceUpdateWatch& watch, const std::atomic<bool>& stop,
                              const TDeviceUpdateSettings& settings) {
  TDeviceUpdate r;
  const THistoryClock clock;
  TContext ctx;
  PrepareContext(ctx, backend);
  TDeviceUpdateUi ui(watch, settings.QuickWaits);
  ctx.Ui = &ui;
  TUpdateRequest request;
  request.Chosen = device.Data;
  request.Selected = device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  // The claim "now V2.81" is the device's own answer after its last restart, and it must be the carried one.
  request.ExpectedVersion = carried.Version;
  THistoryAttempt attempt(settings.HistoryStore);
  request.BeforeFirstChange = [&](const TUpdateOutcome& sofar, std::string& why) {
    if (attempt.Start(MakeHistoryEntry(settings.FrontEnd, request, sofar, carried.Version, clock), why)) return true;
    if (const std::string advice = HistoryFaultAdvice(attempt.Fault(), NamedProgramName()); !advice.empty()) {
      why += "; " + advice;
    }
    return false;
  };
  // A device held in its bootloader is finished from there (its variant comes from its description).
  if (!device.Identified) request.FromBootloader = device.Bootloader;
  try {
    if (stop) {
      r.Update.FailedStep = TUpdateStep::Interrupted;
    } else {
      // An error thrown once the device was reached is reported at its step and recorded like any failure.
      THeadlessUpdateHost host(ctx, &stop, settings.NewWatchClock ? settings.NewWatchClock() : settings.WatchClock);
      r.Ran = true;
      r.Update = RunUpdateSequenceCatching(ctx, host, request);
    }
  } catch (const std::exception& e) {
    r.Ran = false;
    r.Update = TUpdateOutcome{};
    r.Update.FailedStep = TUpdateStep::Identify;
    r.Message = std::string("unexpected error: ") + e.what();
  }
  try {
    ctx.Link.UsbClose(false);
  } catch (...) {
  }
  ctx.Ui = nullptr;
  r.EndedRestarting = r.Ran && EndedRestarting(r.Update);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock.Start).count();
  if (r.Update.Ok) {
    r.Outcome = "updated";
    r.Message = r.Update.BackAfterAux ? "now " + ShownVersion(r.Update.SwAfter)
                                      : "updated and both controllers verified, but the device did not answer "
                                        "after its last restart, so its version was not read";
    // Found in a bootloader: who it is was learned after its restart.
    if (!device.Identified && !r.Update.Identified.SNS.empty()) {
      r.Message += "; it is device " + r.Update.Identified.SNS;
    }
    if (!r.Update.Error.empty()) r.Message += " (" + r.Update.Error + ")";
    // A stop was asked for, and this device went on: say why, so that the success does not contradict it.
    if (stop) r.Message += " (it was past its last safe point when the stop was asked for)";
  } else if (r.Update.FailedStep == TUpdateStep::Interrupted) {
    r.Outcome = "interrupted";
    if (r.Message.empty()) r.Message = InterruptedText(r.Update, device, carried.Version);
  } else {
    r.Outcome = "failed";
    if (r.Message.empty()) r.Message = DescribeFailure(r.Update);
    if (const std::string state = StateAfter(r.Update, device, carried.Version); !state.empty()) {
      r.Message += ". " + state;
    }
  }
  // An attempt that could not be put on record changed nothing; a second wait on the store would only delay.
  if (r.Ran && r.Update.FailedStep != TUpdateStep::Record) {
    r.Record = MakeHistoryEntry(settings.FrontEnd, request, r.Update, carried.Version, clock);
    std::string error;
    if (!attempt.Finish(*r.Record, error)) watch.Warning("update history not written: " + error);
  }
  return r;
}

}  // namespace quentaris
