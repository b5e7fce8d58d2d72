// One device's update for the command line: the sequence, its progress on the board and in the events,
// the outcome in words and the record in the history.
#include "UpdateJob.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "HeadlessHost.h"
#include "History.h"
#include "HistoryStore.h"
#include "Journal.h"
#include "Unfinished.h"

namespace quentaris::cli {

namespace {

class TUpdateJobUi : public IUiHost {
 public:
  TUpdateJobUi(TProgressBoard& board, std::size_t line, TEventWriter* events, TDeviceIds ids, bool quickWaits)
      : m_Board(board), m_Line(line), m_Events(events), m_Ids(std::move(ids)), m_Quick(quickWaits) {}
  [[nodiscard]] int ProgressPosition() const override { return m_Position; }
  void SetProgressPosition(int position) override {
    m_Position = std::clamp(position, 0, 100);
    m_Board.Percent(m_Line, m_Position);
    if (m_Events != nullptr) m_Events->Progress(m_Ids, m_Stage, m_Position);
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
    m_Board.Stage(m_Line, stage);
    if (m_Events != nullptr) m_Events->Stage(m_Ids, stage, m_Position);
  }
  // The device serial number is known once the device answered identification.
  void Identified(const std::string& deviceSerial) { m_Ids.DeviceSerial = deviceSerial; }

 private:
  TProgressBoard& m_Board;
  std::size_t m_Line;
  TEventWriter* m_Events;
  TDeviceIds m_Ids;
  bool m_Quick;
  int m_Position = 0;
  TUpdateStage m_Stage = TUpdateStage::Preparing;
};

// Where a stop left the device, and what to run: the two safe points are before either controller is written.
std::string InterruptedText(const TUpdateOutcome& o, const TListedDevice& device, const std::u16string& carried) {
  if (o.FromBootloader != TBootloader::None && o.Identified.SNS.empty()) {
    return "interrupted before anything was programmed; the device is still in its bootloader; run `" +
           UpdateCommandFor(device, carried) + "` to finish it";
  }
  if (o.MainTouched) {
    return "interrupted before the auxiliary controller; run update again (`" +
           UpdateCommandFor(device, carried) + "`)";
  }
  return "interrupted before the main controller; nothing was programmed";
}

}  // namespace

void RunUpdateJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
                  TProgressBoard& board, TEventWriter* events, const std::atomic<bool>& stop,
                  const TCliEnv& env) {
  const THistoryClock clock;
  board.Start(r.Line);
  TContext ctx;
  PrepareContext(ctx, backend);
  TUpdateJobUi ui(board, r.Line, events, IdsOf(r.Device), env.QuickWaits);
  ui.Identified(r.Device.Identified ? r.Device.Data.SNS : std::string());
  ctx.Ui = &ui;
  TUpdateRequest request;
  request.Chosen = r.Device.Data;
  request.Selected = r.Device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  // The claim "now V2.81" is the device's own answer after its last restart, and it must be the carried one.
  request.ExpectedVersion = carried.Version;
  THistoryAttempt attempt(env.HistoryStore);
  request.BeforeFirstChange = [&](const TUpdateOutcome& sofar) {
    std::string error;
    if (!attempt.Start(MakeHistoryEntry("cli", request, sofar, carried.Version, clock), error)) {
      board.Message("quentaris-cli: warning: update history not written: " + error);
    }
  };
  // A device held in its bootloader is finished from there (its variant comes from its description).
  if (!r.Device.Identified) request.FromBootloader = r.Device.Bootloader;
  try {
    if (stop) {
      r.Update.FailedStep = TUpdateStep::Interrupted;
    } else {
      // An error thrown once the device was reached is reported at its step and recorded like any failure.
      THeadlessUpdateHost host(ctx, &stop, env.NewWatchClock ? env.NewWatchClock() : env.WatchClock);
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
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock.Start).count();
  if (r.Update.Ok) {
    r.Outcome = "updated";
    r.Message = r.Update.BackAfterAux ? "now " + ShownVersion(r.Update.SwAfter)
                                      : "updated and both controllers verified, but the device did not answer "
                                        "after its last restart, so its version was not read";
    // Found in a bootloader: who it is was learned after its restart.
    if (!r.Device.Identified && !r.Update.Identified.SNS.empty()) {
      r.Message += "; it is device " + r.Update.Identified.SNS;
    }
    if (!r.Update.Error.empty()) r.Message += " (" + r.Update.Error + ")";
    // A stop was asked for, and this device went on: say why, so that the success does not contradict it.
    if (stop) r.Message += " (it was past its last safe point when the stop was asked for)";
  } else if (r.Update.FailedStep == TUpdateStep::Interrupted) {
    r.Outcome = "interrupted";
    r.Exit = ExitCodeFor(r.Update.FailedStep);
    if (r.Message.empty()) r.Message = InterruptedText(r.Update, r.Device, carried.Version);
  } else {
    r.Outcome = "failed";
    r.Exit = ExitCodeFor(r.Update.FailedStep);
    if (r.Message.empty()) r.Message = DescribeFailure(r.Update);
    if (const std::string state = StateAfter(r.Update, r.Device, carried.Version); !state.empty()) {
      r.Message += ". " + state;
    }
  }
  board.Finish(r.Line, r.Update.Ok, r.Message);
  if (r.Ran) {
    const THistoryEntry entry = MakeHistoryEntry("cli", request, r.Update, carried.Version, clock);
    std::string error;
    if (!attempt.Finish(entry, error)) board.Message("quentaris-cli: warning: update history not written: " + error);
    if (!SendToJournal(JournalFields(entry, env.Simulated), error)) {
      board.Message("quentaris-cli: warning: journal record not written: " + error);
    }
  }
}

}  // namespace quentaris::cli
