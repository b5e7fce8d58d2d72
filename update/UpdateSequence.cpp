// The two-stage update of one device and the checks that it programs the device the user chose.
#include "UpdateSequence.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "DevUtils.h"
#include "DeviceList.h"
#include "FirmwareInfo.h"
#include "HexLoader.h"
#include "Programming.h"
#include "Resources.h"
#include "ScanPublication.h"

namespace quentaris {

namespace {

// Looks again after an open that another device's restart spoiled (only when following the index).
constexpr int kFollowAttempts = 3;

void Stage(TContext& ctx, TUpdateStage stage) {
  if (ctx.Ui != nullptr) ctx.Ui->StageChanged(stage);
}

// LoadFirmware and the removal of what it extracted. Each load extracts to a file of its own, created
// exclusively in a private folder, so parallel jobs and other programs sharing the folder cannot swap
// images between them, and nothing needs to take turns here.
struct TLoadResult {
  bool Prepared = false;
  bool Loaded = false;
};
TLoadResult LoadAndRemove(TContext& ctx, std::string_view resource) {
  // Removed also when loading failed or threw: every load has a name of its own, so a kept file would
  // never be replaced by the next one and they would pile up.
  struct TRemoveAtEnd {
    TContext& Ctx;
    ~TRemoveAtEnd() { RemoveFwTempFile(Ctx); }
  } removeAtEnd{ctx};
  TLoadResult r;
  r.Prepared = LoadFirmware(ctx, resource, r.Loaded);
  return r;
}

TUpdateStep ProgrammingStep(uint8_t code, bool aux) {
  const bool verify = code == ProgReadBackFailed || code == ProgVerifyMismatch;
  if (aux) return verify ? TUpdateStep::VerifyAux : TUpdateStep::ProgramAux;
  return verify ? TUpdateStep::VerifyMain : TUpdateStep::ProgramMain;
}

}  // namespace

bool SelectedIsChosen(const TUpdateRequest& request) {
  if (!request.Chosen || !request.Selected) return false;
  const TDeviceData& chosen = *request.Chosen;
  const TDeviceData& selected = *request.Selected;
  return selected.SNS == chosen.SNS && selected.SN == chosen.SN && selected.Name == chosen.Name &&
         selected.IsMobile == request.BuildIsMobile;
}

namespace {

bool IsListedDevice(const TLinkEntry& e, const std::string& name, const std::string& sn) {
  return e.Status == FT_OK && IsQuentarisDescription(e.Description) && e.Description == name && e.Serial == sn;
}

bool Snapshot(UsbLink& link, std::vector<TLinkEntry>& entries) {
  try {
    return link.UsbSnapshot(entries) == FT_OK;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool ListedAt(UsbLink& link, int32_t idx, const std::string& name, const std::string& sn) {
  std::vector<TLinkEntry> entries;
  if (idx < 0 || !Snapshot(link, entries)) return false;
  const auto at = static_cast<std::size_t>(idx);
  return at < entries.size() && IsListedDevice(entries[at], name, sn);
}

int32_t FindListed(UsbLink& link, const std::string& name, const std::string& sn) {
  // One enumeration: read index by index, a device coming or going in the middle could hide the one sought.
  std::vector<TLinkEntry> entries;
  if (!Snapshot(link, entries)) return -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (IsListedDevice(entries[i], name, sn)) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

// How many devices the driver lists with this USB description and serial number, in one enumeration.
int CountListed(UsbLink& link, const std::string& name, const std::string& sn) {
  std::vector<TLinkEntry> entries;
  if (!Snapshot(link, entries)) return 0;
  int n = 0;
  for (const TLinkEntry& e : entries) n += IsListedDevice(e, name, sn) ? 1 : 0;
  return n;
}

}  // namespace

std::optional<bool> VariantOfDescription(std::string_view description) {
  if (description == "QUENTARIS TQ") return true;
  if (description == "QUENTARIS TQ-650") return false;
  return std::nullopt;
}

TBootloader ProbeBootloaderAt(TContext& ctx, int32_t idx) {
  if (idx < 0 || ctx.Link.UsbOpen(static_cast<uint32_t>(idx)) != FT_OK) return TBootloader::None;
  struct TClose {
    UsbLink& Link;
    ~TClose() { Link.UsbClose(false); }
  } close{ctx.Link};
  ConfigurePort(ctx);
  return ProbeBootloader(ctx);
}

TExpectChosenDevice::TExpectChosenDevice(UsbLink& link, const TUpdateRequest& request) : m_Link(link) {
  if (request.Chosen) m_Link.ExpectDevice(request.Chosen->Name, request.Chosen->SN, request.FollowIndex);
}

TExpectChosenDevice::~TExpectChosenDevice() { m_Link.ClearExpected(); }

namespace {

// Where the chosen device is listed now: at idx only, or, when following it, wherever it is. A follower's
// index is then only a hint: every open finds the device by its strings in the enumeration that opens it.
int32_t Locate(TContext& ctx, const TUpdateRequest& request, int32_t idx) {
  const TDeviceData& chosen = *request.Chosen;
  if (request.FollowIndex) return FindListed(ctx.Link, chosen.Name, chosen.SN);
  return ListedAt(ctx.Link, idx, chosen.Name, chosen.SN) ? idx : -1;
}

// CheckChosen for a device that answered its bootloader instead of identification: nothing but its USB
// strings tells who it is until it has restarted, so they must name one of the two variants, this build's,
// and no other listed device; and it must still answer that bootloader (reads only).
bool CheckInBootloader(TContext& ctx, const TUpdateRequest& request, TUpdateOutcome& out, int32_t& selectedIdx,
                       TUpdateStep& underWay) {
  auto fail = [&](TUpdateStep step) {
    out.FailedStep = step;
    out.Code = 0;
    out.Failure = ctx.LastFailure;
    return false;
  };
  out.FromBootloader = request.FromBootloader;
  TDeviceData& IdentRec = out.Identified;
  selectedIdx = request.Selected ? request.Selected->Idx : -1;
  IdentRec.Idx = selectedIdx;
  underWay = TUpdateStep::WrongDevice;
  if (!SelectedIsChosen(request)) return fail(request.Selected ? TUpdateStep::WrongDevice : TUpdateStep::Identify);
  const TDeviceData& chosen = *request.Chosen;
  if (VariantOfDescription(chosen.Name) != std::optional<bool>(chosen.IsMobile)) return fail(TUpdateStep::WrongDevice);
  if (CountListed(ctx.Link, chosen.Name, chosen.SN) != 1) return fail(TUpdateStep::WrongDevice);
  selectedIdx = Locate(ctx, request, selectedIdx);
  if (selectedIdx < 0) return fail(TUpdateStep::WrongDevice);

  underWay = TUpdateStep::Identify;
  Stage(ctx, TUpdateStage::Identifying);
  TBootloader answered = ProbeBootloaderAt(ctx, selectedIdx);
  for (int again = 0; answered == TBootloader::None && request.FollowIndex && !ctx.Link.LastOpenNoAccess() &&
                      again < kFollowAttempts;
       ++again) {
    selectedIdx = FindListed(ctx.Link, chosen.Name, chosen.SN);
    answered = ProbeBootloaderAt(ctx, selectedIdx);
  }
  if (answered != request.FromBootloader) {
    out.NoAccess = ctx.Link.LastOpenNoAccess();
    return fail(TUpdateStep::Identify);
  }
  IdentRec = chosen;
  IdentRec.Idx = selectedIdx;
  // Nothing the device said: its serial number and version are learned after its restart.
  IdentRec.SNS.clear();
  IdentRec.Sw.clear();
  // Half-updated already: a failure from here on leaves it as unfinished as it was.
  out.MainTouched = true;
  return true;
}

// CheckChosenDevice; underWay names the check in progress, for an exception that ends it.
bool CheckChosen(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, TUpdateOutcome& out,
                 int32_t& selectedIdx, TUpdateStep& underWay) {
  auto fail = [&](TUpdateStep step) {
    out.FailedStep = step;
    out.Code = 0;
    out.Failure = ctx.LastFailure;
    return false;
  };
  TDeviceData& IdentRec = out.Identified;
  selectedIdx = request.Selected ? request.Selected->Idx : -1;
  IdentRec.Idx = selectedIdx;
  // The device to program must be the one the user chose: the selection may have moved to another device
  // in the last look at the bus, and driver indexes move when devices come and go. The listing is checked
  // before the device is opened (it may be another's, even another job's) and again after, in case the
  // indexes moved meanwhile.
  underWay = TUpdateStep::WrongDevice;
  if (!SelectedIsChosen(request)) return fail(request.Selected ? TUpdateStep::WrongDevice : TUpdateStep::Identify);
  const TDeviceData& chosen = *request.Chosen;
  selectedIdx = Locate(ctx, request, selectedIdx);
  if (selectedIdx < 0) return fail(TUpdateStep::WrongDevice);
  IdentRec.Idx = selectedIdx;

  underWay = TUpdateStep::Identify;
  Stage(ctx, TUpdateStage::Identifying);
  bool identified = IdentifyDevice(ctx, IdentRec);
  // An open refused before anything was sent is looked at again when following the device: another job's
  // device may have held the bus's attention; identification only reads, so looking again is safe. A
  // device this user may not open stays refused.
  for (int again = 0; !identified && request.FollowIndex && !ctx.Link.LastOpenNoAccess() && again < kFollowAttempts;
       ++again) {
    IdentRec.Idx = selectedIdx = FindListed(ctx.Link, chosen.Name, chosen.SN);
    identified = selectedIdx >= 0 && IdentifyDevice(ctx, IdentRec);
  }
  if (!identified) {
    out.NoAccess = ctx.Link.LastOpenNoAccess();
    return fail(TUpdateStep::Identify);
  }
  IdentRec.Name = chosen.Name;
  IdentRec.SN = chosen.SN;
  if (IdentRec.SNS != chosen.SNS || IdentRec.IsMobile != chosen.IsMobile) return fail(TUpdateStep::WrongDevice);
  const int32_t at = Locate(ctx, request, selectedIdx);
  if (at < 0) return fail(TUpdateStep::WrongDevice);
  selectedIdx = at;

  // Only a device that reports its charge is judged, and on the reading just taken: the published one may
  // be minutes old, and a drained device must not be programmed.
  out.Battery = ReportsBattery(ctx);
  host.Identified(IdentRec, out.Battery);
  if (out.Battery && IdentRec.Battery <= kLowBatteryLimit) return fail(TUpdateStep::LowBattery);
  return true;
}

// The update up to the first command that changes the device: the main image, the device checks, and the
// carried bytes over the range the identified device type gives.
bool PrepareUpdate(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, TUpdateOutcome& out,
                   int32_t& selectedIdx, TUpdateStep& underWay) {
  underWay = TUpdateStep::LoadMain;
  Stage(ctx, TUpdateStage::Preparing);
  SelectSensorType(ctx, MainImageRow);
  const TLoadResult main = LoadAndRemove(ctx, ResNameMainImage);
  selectedIdx = request.Selected ? request.Selected->Idx : -1;
  auto failLoad = [&] {
    out.FailedStep = TUpdateStep::LoadMain;
    out.Code = 0;
    out.Failure = ctx.LastFailure;
    return false;
  };
  if (!main.Prepared || !main.Loaded) return failLoad();
  const bool checked = request.FromBootloader != TBootloader::None
                           ? CheckInBootloader(ctx, request, out, selectedIdx, underWay)
                           : CheckChosen(ctx, host, request, out, selectedIdx, underWay);
  if (!checked) return false;
  // Right before the first write the bytes about to be programmed must be the carried ones, over the range
  // the identified device type gives: not an image some other program put in the file, nor one the
  // reader made something else of.
  underWay = TUpdateStep::LoadMain;
  if (!ProgrammedBytesAreCarried(ctx, ResNameMainImage)) return failLoad();
  return true;
}

}  // namespace

bool CheckChosenDevice(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, TUpdateOutcome& out,
                       int32_t& selectedIdx) {
  TUpdateStep underWay = TUpdateStep::WrongDevice;
  return CheckChosen(ctx, host, request, out, selectedIdx, underWay);
}

uint8_t AtFollowedIndex(TContext& ctx, const TUpdateRequest& request, int32_t& idx,
                        const std::function<uint8_t(int32_t idx)>& attempt) {
  uint8_t code = attempt(idx);
  // Refused at the open, before any command was sent: the same reason as at identification, and as safe to
  // repeat; a device this user may not open stays refused.
  for (int again = 0; code == ProgOpenFailed && request.FollowIndex && request.Chosen &&
                      !ctx.Link.LastOpenNoAccess() && again < kFollowAttempts;
       ++again) {
    idx = FindListed(ctx.Link, request.Chosen->Name, request.Chosen->SN);
    code = attempt(idx);
  }
  return code;
}

TBackProbe ProbeAuxAfterRestart(TContext& ctx, const TUpdateRequest& request, const TDeviceData& expected,
                                int32_t& backIdx, TDeviceData& seen) {
  if (!request.Chosen) return TBackProbe::Silent;
  const TDeviceData& chosen = *request.Chosen;
  // After a restart the device may have come back at another driver index; it is looked for where the watch
  // found this very device first: two adapters with the same strings are told apart only by their index.
  auto locate = [&] {
    if (ListedAt(ctx.Link, backIdx, chosen.Name, chosen.SN)) return backIdx;
    return request.FollowIndex ? FindListed(ctx.Link, chosen.Name, chosen.SN) : -1;
  };
  // Identification and probe on one open port: whatever answers the probe, and is then programmed over the
  // same port, is the device that just gave its serial number and variant.
  auto attempt = [&](int32_t at) {
    if (at < 0) return TBackProbe::Silent;
    backIdx = at;
    if (ctx.Link.UsbOpen(static_cast<uint32_t>(at)) != FT_OK) return TBackProbe::Silent;
    seen = TDeviceData{};
    seen.Idx = at;
    seen.Name = chosen.Name;
    seen.SN = chosen.SN;
    TBackProbe result = TBackProbe::Silent;
    if (IdentifyOpenDevice(ctx, seen)) {
      result = seen.SNS == expected.SNS && seen.IsMobile == expected.IsMobile ? TBackProbe::Answered
                                                                              : TBackProbe::OtherDevice;
    }
    if (result == TBackProbe::Answered && !SendCommand(ctx, ctx.DeviceAddress, 38, 5, 21)) {
      result = TBackProbe::Silent;
    }
    if (result != TBackProbe::Answered) ctx.Link.UsbClose(false);
    return result;
  };
  TBackProbe result = attempt(locate());
  for (int again = 0; result == TBackProbe::Silent && request.FollowIndex && !ctx.Link.LastOpenNoAccess() &&
                      again < kFollowAttempts;
       ++again) {
    result = attempt(FindListed(ctx.Link, chosen.Name, chosen.SN));
  }
  return result;
}

TUpdateOutcome CheckUpdate(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request) {
  const TExpectChosenDevice expect(ctx.Link, request);
  TUpdateOutcome out;
  int32_t selectedIdx = -1;
  TUpdateStep underWay = TUpdateStep::LoadMain;
  out.Ok = PrepareUpdate(ctx, host, request, out, selectedIdx, underWay);
  return out;
}

namespace {

// The front end puts the attempt on record right before the first change; without that record nothing is
// changed, since a program that died afterwards would leave a half-updated device that no history names.
bool OnRecord(const TUpdateRequest& request, TUpdateOutcome& out) {
  if (!request.BeforeFirstChange) return true;
  std::string why;
  if (request.BeforeFirstChange(out, why)) return true;
  out.RecordError = why.empty() ? std::string("no reason given") : why;
  return false;
}

// The update, filling out as it goes; underWay names the step in progress, for an exception that ends it.
void RunSteps(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, TUpdateOutcome& out,
              TUpdateStep& underWay) {
  // Every port this update opens, the watch's included, must be the chosen device's.
  const TExpectChosenDevice expect(ctx.Link, request);
  auto fail = [&](TUpdateStep step, uint8_t code = 0) {
    out.FailedStep = step;
    out.Code = code;
    out.Failure = ctx.LastFailure;
  };
  // After a restart another device answered under the chosen USB strings: nothing more is sent.
  auto otherAfterRestart = [&](const TDeviceData& seen) {
    fail(TUpdateStep::WrongDevice);
    out.OtherAfterRestart = true;
    out.AnsweredAs = seen;
  };
  int32_t selectedIdx = -1;
  bool UpdateOk = PrepareUpdate(ctx, host, request, out, selectedIdx, underWay);
  // A drained device ends the update right here.
  if (out.FailedStep == TUpdateStep::LowBattery) return;
  const TDeviceData* chosen = request.Chosen ? &*request.Chosen : nullptr;
  TDeviceData& IdentRec = out.Identified;

  if (UpdateOk && host.StopRequested()) {
    UpdateOk = false;
    fail(TUpdateStep::Interrupted);
  }
  // A device in its auxiliary bootloader has a complete main controller: only the auxiliary one is programmed.
  const TBootloader from = request.FromBootloader;
  const bool mainStage = from != TBootloader::Aux;
  if (UpdateOk && request.FollowIndex) selectedIdx = FindListed(ctx.Link, chosen->Name, chosen->SN);
  if (UpdateOk && mainStage) {
    if (!OnRecord(request, out)) {
      UpdateOk = false;
      fail(TUpdateStep::Record);
    }
  }
  if (UpdateOk && mainStage) {
    underWay = TUpdateStep::ProgramMain;
    // Until the controller says otherwise, assume it was reached: an exception may come from anywhere inside.
    out.MainTouched = true;
    const uint8_t code = AtFollowedIndex(ctx, request, selectedIdx,
                                         [&](int32_t idx) { return ProgramMainController(ctx, idx, 0, 50); });
    out.MainTouched = from == TBootloader::Main || (code != ProgNoDevice && code != ProgOpenFailed);
    UpdateOk = code == ProgOk;
    if (!UpdateOk) {
      out.NoAccess = code == ProgOpenFailed && ctx.Link.LastOpenNoAccess();
      fail(ProgrammingStep(code, false), code);
    }
  }

  // From here on the main controller holds the new firmware; an interruption no longer stops the wait.
  int32_t backIdx = -1;
  if (UpdateOk && mainStage) {
    underWay = TUpdateStep::MainNotBack;
    Stage(ctx, TUpdateStage::WaitingMain);
    TDeviceData found;
    backIdx = host.WatchForReturn(IdentRec, 0, &found);
    UpdateOk = backIdx >= 0;
    // Under its USB strings another serial number answered: that is no device that failed to come back, and
    // nothing more may be sent to it.
    if (!UpdateOk && !found.SNS.empty() && !IdentRec.SNS.empty()) {
      otherAfterRestart(found);
    } else if (!UpdateOk) {
      fail(TUpdateStep::MainNotBack);
    }
    // Started in the main bootloader: the first identification says who the device is, and it must be of
    // the variant its description named (this build's) before anything reaches its auxiliary controller.
    if (UpdateOk && IdentRec.SNS.empty()) {
      if (found.SNS.empty() || found.IsMobile != IdentRec.IsMobile) {
        UpdateOk = false;
        otherAfterRestart(found);
      } else {
        IdentRec.SNS = found.SNS;
      }
    }
  }
  if (UpdateOk && host.StopRequested()) {
    UpdateOk = false;
    fail(TUpdateStep::Interrupted);
  }
  if (UpdateOk && !mainStage) {
    // Still in the auxiliary bootloader, on the port that then takes the auxiliary sequence.
    underWay = TUpdateStep::ProbeAux;
    Stage(ctx, TUpdateStage::ProbingAux);
    const bool open = selectedIdx >= 0 && ctx.Link.UsbOpen(static_cast<uint32_t>(selectedIdx)) == FT_OK;
    if (open) ConfigurePort(ctx);
    UpdateOk = open && ProbeBootloader(ctx) == TBootloader::Aux;
    if (!UpdateOk) {
      out.NoAccess = ctx.Link.LastOpenNoAccess();
      fail(TUpdateStep::ProbeAux);
    }
  } else if (UpdateOk) {
    underWay = TUpdateStep::ProbeAux;
    Stage(ctx, TUpdateStage::ProbingAux);
    TDeviceData seen;
    const TBackProbe probe = ProbeAuxAfterRestart(ctx, request, IdentRec, backIdx, seen);
    UpdateOk = probe == TBackProbe::Answered;
    if (probe == TBackProbe::OtherDevice) {
      otherAfterRestart(seen);
    } else if (!UpdateOk) {
      out.NoAccess = ctx.Link.LastOpenNoAccess();
      fail(TUpdateStep::ProbeAux);
    }
  }
  SelectSensorType(ctx, AuxImageRow);
  if (UpdateOk) {
    underWay = TUpdateStep::LoadAux;
    const TLoadResult aux = LoadAndRemove(ctx, ResNameAuxImage);
    UpdateOk = aux.Prepared && aux.Loaded && ProgrammedBytesAreCarried(ctx, ResNameAuxImage);
    if (!UpdateOk) fail(TUpdateStep::LoadAux);
  }
  if (UpdateOk) {
    // From the auxiliary bootloader this is the first change: the attempt is recorded as begun before it.
    if (!mainStage && !OnRecord(request, out)) {
      UpdateOk = false;
      fail(TUpdateStep::Record);
    }
  }
  if (UpdateOk) {
    underWay = TUpdateStep::ProgramAux;
    const uint8_t code = ProgramAuxController(ctx, 50, 100, !mainStage);
    UpdateOk = code == ProgOk;
    if (!UpdateOk) fail(ProgrammingStep(code, true), code);
  }
  if (UpdateOk) {
    // Both flashes are verified: whatever happens from here, the firmware is in place.
    underWay = TUpdateStep::None;
    Stage(ctx, TUpdateStage::WaitingAux);
    TDeviceData back;
    // A device that answered under its USB strings with another serial number did come back: the check below
    // says it is not the device updated.
    out.BackAfterAux = host.WatchForReturn(IdentRec, 6500, &back) >= 0 || !back.SNS.empty();
    if (out.BackAfterAux) out.SwAfter = back.Sw;
    // Started in the auxiliary bootloader, the device tells its serial number only now.
    if (out.BackAfterAux && IdentRec.SNS.empty()) IdentRec.SNS = back.SNS;
    // The watch knows the device by its serial number; a variant that changed is not the device updated.
    if (out.BackAfterAux && (back.SNS != IdentRec.SNS || back.IsMobile != IdentRec.IsMobile)) {
      UpdateOk = false;
      otherAfterRestart(back);
    }
  }
  // A device that comes back with another version than the one just programmed did not take it (or runs
  // something else); the flashes' verification cannot see that, only its own answer can.
  if (UpdateOk && out.BackAfterAux && !request.ExpectedVersion.empty() &&
      FirmwareStatusSlotFor(out.SwAfter, request.ExpectedVersion) != 23) {
    UpdateOk = false;
    fail(TUpdateStep::VersionAfter);
  }
  out.Ok = UpdateOk;
  if (UpdateOk) out.Failure = TFailurePoint{};
}

}  // namespace

TUpdateOutcome RunUpdateSequence(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request) {
  TUpdateOutcome out;
  TUpdateStep underWay = TUpdateStep::LoadMain;
  RunSteps(ctx, host, request, out, underWay);
  return out;
}

TUpdateOutcome RunUpdateSequenceCatching(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request) {
  TUpdateOutcome out;
  TUpdateStep underWay = TUpdateStep::LoadMain;
  auto caught = [&](std::string text) {
    out.Error = text.empty() ? std::string("unknown error") : std::move(text);
    out.Code = 0;
    if (underWay == TUpdateStep::None) {
      // Thrown during the last wait: programmed and verified, only not seen back.
      out.Ok = true;
      out.FailedStep = TUpdateStep::None;
      out.BackAfterAux = false;
      out.SwAfter.clear();
      out.Failure = TFailurePoint{};
      return;
    }
    out.Ok = false;
    out.FailedStep = underWay;
    out.Failure = ctx.LastFailure;
  };
  try {
    RunSteps(ctx, host, request, out, underWay);
  } catch (const std::exception& e) {
    caught(e.what());
  } catch (...) {
    caught({});
  }
  return out;
}

const char* StepName(TUpdateStep step) {
  switch (step) {
    case TUpdateStep::None: return "none";
    case TUpdateStep::LoadMain: return "load-main-image";
    case TUpdateStep::WrongDevice: return "device-check";
    case TUpdateStep::Identify: return "identify";
    case TUpdateStep::LowBattery: return "battery";
    case TUpdateStep::ProgramMain: return "program-main";
    case TUpdateStep::VerifyMain: return "verify-main";
    case TUpdateStep::MainNotBack: return "wait-restart";
    case TUpdateStep::ProbeAux: return "probe-aux";
    case TUpdateStep::LoadAux: return "load-aux-image";
    case TUpdateStep::ProgramAux: return "program-aux";
    case TUpdateStep::VerifyAux: return "verify-aux";
    case TUpdateStep::VersionAfter: return "version-after";
    case TUpdateStep::Interrupted: return "interrupted";
    case TUpdateStep::Record: return "record";
  }
  return "unknown";
}

namespace {

// The version a device reported, as shown ("V2.80").
std::string AsciiVersion(const std::string& sw) {
  std::string out;
  for (char16_t c : DisplayVersion(Widen(sw))) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// "serial number 100001 (TQ)"
std::string SerialAndVariant(const TDeviceData& d) {
  return "serial number " + (d.SNS.empty() ? std::string("?") : d.SNS) + " (" +
         VariantName(d.IsMobile) + ")";
}

std::string Hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%05X", static_cast<unsigned>(v));
  return buf;
}

const char* CommandName(int32_t command) {
  switch (command) {
    case 17: return "read back (17)";
    case 18: return "write (18)";
    case 19: return "write (19)";
    case 20: return "page erase (20)";
    case 22: return "restart (22)";
    case 23: return "read back (23)";
    case 24: return "write (24)";
    case 25: return "read back (25)";
    case 34: return "open bootloader (34)";
    case 41: return "auxiliary bootloader (41)";
    default: return "command";
  }
}

std::string BlockText(const TFailurePoint& f, bool aux) {
  std::string where = aux ? "page at " : "block at ";
  return where + Hex(f.Address);
}

std::string ProgrammingText(const TUpdateOutcome& o, bool aux) {
  const TFailurePoint& f = o.Failure;
  const char* controller = aux ? "auxiliary controller" : "main controller";
  switch (o.Code) {
    case ProgNoDevice: return std::string("no device selected for the ") + controller;
    case ProgOpenFailed:
      return o.NoAccess ? std::string("this user may not open the device (no access); nothing was programmed. Fix: ") +
                              kNoAccessFix
                        : "the device could not be opened";
    case ProgRestartFailed: return std::string("the ") + controller + " did not accept the restart command (22)";
    case ProgReadBackFailed:
      return std::string("reading the ") + controller + " back failed: " + CommandName(f.Command) +
             " got no or a wrong answer for the " + BlockText(f, aux);
    case ProgVerifyMismatch:
      return std::string("verification of the ") + controller + " found a difference at address " +
             Hex(f.Address);
    case ProgBadAuxRange: return "the auxiliary controller's device type has no known flash size";
    case ProgOpenCmdFailed: return "the device did not answer the bootloader command (34)";
    case ProgAuxCmdFailed: return "the auxiliary controller did not answer its bootloader command (41)";
    default: break;
  }
  std::string what;
  switch (o.Code) {
    case 4: what = "could not be sent completely"; break;
    case 5: what = "got no answer"; break;
    case 6: what = "was refused (range or status)"; break;
    case 7: what = "got a wrong status"; break;
    case 8: what = "got an answer to another command"; break;
    case 9: what = "got an answer for an address outside the memory"; break;
    default: what = "failed"; break;
  }
  std::string text = std::string("writing the ") + controller + ": " + CommandName(f.Command) + " " + what;
  if (f.Address >= 0) text += " for the " + BlockText(f, aux);
  return text;
}

}  // namespace

namespace {

// What the update was doing at a step, for an unexpected error there.
const char* StepActivity(TUpdateStep step) {
  switch (step) {
    case TUpdateStep::None: return "waiting for the device to restart after the update";
    case TUpdateStep::LoadMain: return "loading the main controller's firmware image";
    case TUpdateStep::WrongDevice: return "checking the device";
    case TUpdateStep::Identify:
    case TUpdateStep::LowBattery: return "identifying the device";
    case TUpdateStep::ProgramMain:
    case TUpdateStep::VerifyMain: return "programming the main controller";
    case TUpdateStep::MainNotBack: return "waiting for the device to restart";
    case TUpdateStep::ProbeAux: return "checking the auxiliary controller";
    case TUpdateStep::LoadAux: return "loading the auxiliary controller's firmware image";
    case TUpdateStep::ProgramAux:
    case TUpdateStep::VerifyAux: return "programming the auxiliary controller";
    case TUpdateStep::VersionAfter: return "reading the device's version";
    case TUpdateStep::Interrupted: return "stopping";
    case TUpdateStep::Record: return "putting the update on record";
  }
  return "updating";
}

}  // namespace

std::string DescribeFailure(const TUpdateOutcome& o) {
  if (!o.Error.empty()) {
    std::string text = std::string("unexpected error while ") + StepActivity(o.FailedStep) + ": " + o.Error;
    if (o.Ok) return "updated; " + text;
    if (!o.MainTouched) text += "; nothing was programmed";
    return text;
  }
  std::string text;
  switch (o.FailedStep) {
    case TUpdateStep::None: return "updated";
    case TUpdateStep::LoadMain: text = "the main controller's firmware image could not be loaded"; break;
    case TUpdateStep::WrongDevice:
      if (o.OtherAfterRestart) {
        text = "after its restart the device listed under its USB serial number " + o.Identified.SN +
               " answered as " + SerialAndVariant(o.AnsweredAs) + ", not as " + SerialAndVariant(o.Identified) +
               "; nothing more was sent to it" +
               (o.BackAfterAux ? "; both controllers were programmed and verified before its last restart"
                               : "; the auxiliary controller was not touched");
        break;
      }
      if (o.FromBootloader != TBootloader::None) {
        text = "a device in its bootloader is known by its USB description and serial number alone, and these "
               "must name this build's variant and no other listed device; nothing was programmed";
        break;
      }
      text = "the device at the chosen position is no longer the chosen device (or not of this build's "
             "variant); nothing was programmed";
      break;
    case TUpdateStep::Identify:
      if (o.FromBootloader != TBootloader::None && !o.NoAccess) {
        text = std::string("the device answered neither identification (37) nor a read in its ") +
               (o.FromBootloader == TBootloader::Main ? "main" : "auxiliary") +
               " controller's bootloader; nothing was programmed";
        break;
      }
      text = o.NoAccess ? std::string("this user may not open the device (no access); nothing was programmed. Fix: ") +
                              kNoAccessFix
                        : "the device did not answer identification (37); nothing was programmed";
      break;
    case TUpdateStep::LowBattery:
      text = "battery at " + std::to_string(o.Identified.Battery) + " %, too low to update (charge it above " +
             std::to_string(kLowBatteryLimit) + " %); nothing was programmed";
      break;
    case TUpdateStep::ProgramMain:
    case TUpdateStep::VerifyMain: text = ProgrammingText(o, false); break;
    case TUpdateStep::MainNotBack:
      text = "did not come back within 12.5 s after restarting; the auxiliary controller was not touched";
      break;
    case TUpdateStep::ProbeAux:
      text = o.NoAccess ? std::string("this user may no longer open the device (no access) after its restart; the "
                                      "auxiliary controller was not touched. Fix: ") +
                              kNoAccessFix
                        : "the auxiliary controller did not answer (38)";
      break;
    case TUpdateStep::LoadAux: text = "the auxiliary controller's firmware image could not be loaded"; break;
    case TUpdateStep::ProgramAux:
    case TUpdateStep::VerifyAux: text = ProgrammingText(o, true); break;
    case TUpdateStep::VersionAfter:
      text = "both controllers were programmed and verified, but after its last restart the device reports " +
             AsciiVersion(o.SwAfter) + " instead of the version just programmed";
      break;
    case TUpdateStep::Interrupted:
      if (o.FromBootloader != TBootloader::None && o.Identified.SNS.empty()) {
        text = "interrupted before anything was programmed; the device is still in its bootloader";
        break;
      }
      text = o.MainTouched ? "interrupted after the main controller was programmed; the auxiliary controller was "
                             "not touched"
                           : "interrupted before anything was programmed";
      break;
    case TUpdateStep::Record:
      text = "the update could not be put on record before its first change (" + o.RecordError +
             "); nothing was programmed";
      break;
  }
  if (o.Code != 0) text += " (the device's result code " + std::to_string(o.Code) + ")";
  return text;
}

}  // namespace quentaris
