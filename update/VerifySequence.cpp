// Reading both controllers back through their bootloaders and comparing them with the carried images.
#include "VerifySequence.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "BlockCmds.h"
#include "DevUtils.h"
#include "FirmwareInfo.h"
#include "Programming.h"
#include "Resources.h"

namespace quentaris {

namespace {

// The command ProbeAuxController sends; named in the readout when the auxiliary controller did not answer it.
constexpr int32_t kAuxProbeCommand = 38;

void Stage(TContext& ctx, TUpdateStage stage) {
  if (ctx.Ui != nullptr) ctx.Ui->StageChanged(stage);
}

// The main controller's stage closes the link on every way out, as programming does.
class TCloseLink {
 public:
  explicit TCloseLink(UsbLink& link) : m_Link(link) {}
  ~TCloseLink() { m_Link.UsbClose(true); }
  TCloseLink(const TCloseLink&) = delete;
  TCloseLink& operator=(const TCloseLink&) = delete;

 private:
  UsbLink& m_Link;
};

// The main controller at driver index idx: open, bootloader, block reads, restart. restarted tells whether
// the bootloader was entered and so the restart sent: the device must then be watched for.
uint8_t ReadMainController(TContext& ctx, int32_t idx, TControllerReadout& r, bool& restarted) {
  ctx.LastFailure = TFailurePoint{};
  restarted = false;
  if (idx == -1) return ProgNoDevice;
  if (idx < 0 || ctx.Link.UsbOpen(static_cast<uint32_t>(idx)) != FT_OK) return ProgOpenFailed;
  const TCloseLink close(ctx.Link);
  Stage(ctx, TUpdateStage::ReadingMain);
  SetProgress(ctx, 0);
  restarted = true;
  EnterMainBootloader(ctx);
  const TProgRange range = MainProgramRange(ctx.CurSensorType);
  r.First = range.First;
  r.Last = range.Last;
  ctx.ReadBackKind = 0;
  const uint8_t code = ReadRange(ctx, 1, r.First, r.Last, 1, 0, 50, r.Bytes);
  // Whatever the read gave, the device goes back to its firmware.
  const TFailurePoint failure = ctx.LastFailure;
  RestartController(ctx);
  ctx.LastFailure = failure;
  return code;
}

// The auxiliary controller on the link the probe left open: bootloader, page reads, restart.
uint8_t ReadAuxController(TContext& ctx, TControllerReadout& r, bool& restarted) {
  ctx.LastFailure = TFailurePoint{};
  restarted = false;
  const std::optional<TProgRange> range = AuxProgramRange(ctx.CurSensorType);
  if (!range) return ProgBadAuxRange;
  r.First = range->First;
  r.Last = range->Last;
  Stage(ctx, TUpdateStage::ReadingAux);
  SetProgress(ctx, 50);
  restarted = true;
  uint8_t code = EnterAuxBootloader(ctx);
  if (code == ProgOk) {
    ctx.ReadBackKind = 1;
    code = ReadRange(ctx, 1, r.First, r.Last, 1, 50, 100, r.Bytes);
  }
  const TFailurePoint failure = ctx.LastFailure;
  RestartController(ctx);
  ctx.LastFailure = failure;
  return code;
}

// What the read gave: the failure, or the digest and, with an image, the comparison.
void Conclude(const TContext& ctx, TControllerReadout& r, uint8_t code, const std::vector<uint8_t>* image) {
  if (code != ProgOk) {
    r.Result = TReadResult::ReadFailed;
    r.Code = code;
    r.Failure = ctx.LastFailure;
    r.Bytes.clear();
    return;
  }
  r.Sha256 = Sha256Hex(r.Bytes.data(), r.Bytes.size());
  if (image == nullptr) {
    r.Result = TReadResult::Read;
    return;
  }
  const auto first = static_cast<std::size_t>(r.First);
  const std::size_t carried = first < image->size() ? std::min(r.Bytes.size(), image->size() - first) : 0;
  r.CarriedSha256 = Sha256Hex(image->data() + (carried > 0 ? first : 0), carried);
  r.Differences = 0;
  r.FirstDifference = -1;
  for (std::size_t i = 0; i < r.Bytes.size(); ++i) {
    // A byte beyond the image's buffer has nothing carried to match.
    if (i < carried && r.Bytes[i] == (*image)[first + i]) continue;
    if (r.FirstDifference < 0) r.FirstDifference = r.First + static_cast<int32_t>(i);
    ++r.Differences;
  }
  r.Result = r.Differences == 0 ? TReadResult::Matches : TReadResult::Differs;
}

std::string Hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%05X", static_cast<unsigned>(v));
  return buf;
}

const char* ControllerName(bool aux) { return aux ? "auxiliary controller" : "main controller"; }

// A controller's result as part of a sentence; a failed read's text names the controller itself.
std::string Part(const TControllerReadout& r, bool aux) {
  if (r.Result == TReadResult::ReadFailed) return DescribeReadout(r, aux);
  return std::string(ControllerName(aux)) + " " + DescribeReadout(r, aux);
}

}  // namespace

TReadOutcome RunReadSequence(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, bool compare) {
  // Every port this run opens, the watch's included, must be the chosen device's.
  const TExpectChosenDevice expect(ctx.Link, request);
  TReadOutcome out;
  TUpdateOutcome& steps = out.Steps;
  auto fail = [&](TUpdateStep step, uint8_t code = 0, TFailurePoint where = {}) {
    steps.FailedStep = step;
    steps.Code = code;
    steps.Failure = where;
  };
  std::optional<std::vector<uint8_t>> mainImage;
  std::optional<std::vector<uint8_t>> auxImage;

  auto run = [&] {
    Stage(ctx, TUpdateStage::Preparing);
    // Both images before the device is touched: a check that cannot compare must not restart it.
    if (compare) {
      mainImage = LoadCarriedImage(ctx.FindResource, ResNameMainImage, MainImageRow);
      if (!mainImage) return fail(TUpdateStep::LoadMain);
      auxImage = LoadCarriedImage(ctx.FindResource, ResNameAuxImage, AuxImageRow);
      if (!auxImage) return fail(TUpdateStep::LoadAux);
    }
    SelectSensorType(ctx, MainImageRow);
    int32_t idx = -1;
    if (!CheckChosenDevice(ctx, host, request, steps, idx)) return;
    if (host.StopRequested()) return fail(TUpdateStep::Interrupted);

    if (request.FollowIndex) idx = FindListed(ctx.Link, request.Chosen->Name, request.Chosen->SN);
    const uint8_t mainCode = AtFollowedIndex(
        ctx, request, idx, [&](int32_t at) { return ReadMainController(ctx, at, out.Main, out.MainRestarted); });
    Conclude(ctx, out.Main, mainCode, mainImage ? &*mainImage : nullptr);
    out.Main.NoAccess = mainCode == ProgOpenFailed && ctx.Link.LastOpenNoAccess();
    int32_t backIdx = -1;
    if (out.MainRestarted) {
      Stage(ctx, TUpdateStage::WaitingMain);
      backIdx = host.WatchForReturn(steps.Identified, 0, nullptr);
      out.BackAfterMain = backIdx >= 0;
    }
    if (mainCode != ProgOk) return fail(TUpdateStep::VerifyMain, mainCode, out.Main.Failure);
    if (!out.BackAfterMain) return fail(TUpdateStep::MainNotBack);
    if (host.StopRequested()) return fail(TUpdateStep::Interrupted);

    Stage(ctx, TUpdateStage::ProbingAux);
    TDeviceData seen;
    const TBackProbe probe = ProbeAuxAfterRestart(ctx, request, steps.Identified, backIdx, seen);
    if (probe == TBackProbe::OtherDevice) {
      steps.OtherAfterRestart = true;
      steps.AnsweredAs = seen;
      return fail(TUpdateStep::WrongDevice);
    }
    if (probe != TBackProbe::Answered) {
      out.Aux.Result = TReadResult::ReadFailed;
      out.Aux.Failure = TFailurePoint{kAuxProbeCommand, -1, 0};
      out.Aux.NoAccess = ctx.Link.LastOpenNoAccess();
      return fail(TUpdateStep::ProbeAux, 0, out.Aux.Failure);
    }
    SelectSensorType(ctx, AuxImageRow);
    const uint8_t auxCode = ReadAuxController(ctx, out.Aux, out.AuxRestarted);
    Conclude(ctx, out.Aux, auxCode, auxImage ? &*auxImage : nullptr);
    if (out.AuxRestarted) {
      Stage(ctx, TUpdateStage::WaitingAux);
      TDeviceData back;
      steps.BackAfterAux = host.WatchForReturn(steps.Identified, 6500, &back) >= 0;
      if (steps.BackAfterAux) steps.SwAfter = back.Sw;
    }
    if (auxCode != ProgOk) fail(TUpdateStep::VerifyAux, auxCode, out.Aux.Failure);
  };
  run();

  // Nothing stopped the run: the first controller that differs gives the verdict.
  if (steps.FailedStep == TUpdateStep::None) {
    for (const bool aux : {false, true}) {
      const TControllerReadout& r = aux ? out.Aux : out.Main;
      if (r.Result != TReadResult::Differs) continue;
      fail(aux ? TUpdateStep::VerifyAux : TUpdateStep::VerifyMain, ProgVerifyMismatch,
           TFailurePoint{-1, r.FirstDifference, r.Differences});
      break;
    }
  }
  steps.Ok = steps.FailedStep == TUpdateStep::None;
  return out;
}

const char* ReadResultName(TReadResult result) {
  switch (result) {
    case TReadResult::NotRead: return "not read";
    case TReadResult::Read: return "read";
    case TReadResult::Matches: return "matches";
    case TReadResult::Differs: return "differs";
    case TReadResult::ReadFailed: return "read failed";
  }
  return "unknown";
}

std::string DescribeReadout(const TControllerReadout& r, bool aux) {
  switch (r.Result) {
    case TReadResult::Differs:
      return "differs at " + Hex(r.FirstDifference) + " (" + std::to_string(r.Differences) +
             (r.Differences == 1 ? " byte)" : " bytes)");
    case TReadResult::ReadFailed: {
      TUpdateOutcome failed;
      failed.Code = r.Code;
      failed.Failure = r.Failure;
      failed.NoAccess = r.NoAccess;
      failed.FailedStep = r.Failure.Command == kAuxProbeCommand && aux ? TUpdateStep::ProbeAux
                          : aux                                     ? TUpdateStep::VerifyAux
                                                                    : TUpdateStep::VerifyMain;
      return DescribeFailure(failed);
    }
    case TReadResult::NotRead:
    case TReadResult::Read:
    case TReadResult::Matches: break;
  }
  return ReadResultName(r.Result);
}

std::string DescribeReadOutcome(const TReadOutcome& o) {
  const TUpdateOutcome& s = o.Steps;
  std::string text;
  switch (s.FailedStep) {
    case TUpdateStep::LoadMain:
    case TUpdateStep::LoadAux: return DescribeFailure(s) + "; nothing was read";
    case TUpdateStep::WrongDevice:
      if (s.OtherAfterRestart) return Part(o.Main, false) + "; " + DescribeFailure(s);
      return "the device at the chosen position is no longer the chosen device (or not of this build's variant); "
             "nothing was read";
    case TUpdateStep::Identify:
      if (s.NoAccess) return std::string("this user may not open the device (no access); nothing was read. Fix: ") + kNoAccessFix;
      return "the device did not answer identification (37); nothing was read";
    case TUpdateStep::LowBattery:
      return "battery at " + std::to_string(s.Identified.Battery) + " %, too low to read the device (charge it " +
             "above " + std::to_string(kLowBatteryLimit) + " %); nothing was read";
    case TUpdateStep::Interrupted:
      if (o.Main.Result == TReadResult::NotRead) return "interrupted; nothing was read";
      return Part(o.Main, false) + "; interrupted before the auxiliary controller";
    case TUpdateStep::MainNotBack: return Part(o.Main, false) + "; " + DescribeFailure(s);
    case TUpdateStep::VerifyMain:
      if (o.Main.Result == TReadResult::ReadFailed) {
        text = Part(o.Main, false);
        // The restart was sent; say when the device did not answer after it, as the update does.
        if (o.MainRestarted && !o.BackAfterMain) {
          text += "; the device did not come back within 12.5 s after restarting";
        }
        return text;
      }
      break;
    case TUpdateStep::None:
    case TUpdateStep::ProgramMain:
    case TUpdateStep::ProbeAux:
    case TUpdateStep::ProgramAux:
    case TUpdateStep::VerifyAux:
    case TUpdateStep::VersionAfter:
    case TUpdateStep::Record: break;  // a read changes nothing and puts nothing on record first
  }
  text = Part(o.Main, false) + "; " + Part(o.Aux, true);
  if (o.AuxRestarted && !s.BackAfterAux) {
    text += "; the device did not answer after its last restart";
  }
  return text;
}

}  // namespace quentaris
