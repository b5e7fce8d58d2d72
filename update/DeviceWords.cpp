// What a person is told about one device: its name and version as shown, the commands that finish or update it.
#include "DeviceWords.h"

#include <mutex>

#include "DevUtils.h"
#include "History.h"

namespace quentaris {

namespace {

std::mutex g_ProgramMutex;
std::string g_Program = "quentaris-cli";

std::string NamedProgram() {
  std::lock_guard lock(g_ProgramMutex);
  return g_Program;
}

std::string Command(const TListedDevice& device, bool byUsbSerial, const std::u16string& carried) {
  std::string cmd = NamedProgram() + (byUsbSerial || !device.Identified ? " update --usb-serial " + device.Data.SN
                                                                         : " update --serial " + device.Data.SNS);
  if (NeedsForce(device.Data, device.Identified, carried)) cmd += " --force";
  return cmd;
}

// The steps after which the device sits in a bootloader (a write or an erase stopped half-way, or the
// main controller's verification failed, which sends no restart): it does not tell its serial number then.
bool LeftInBootloader(const TUpdateOutcome& o) {
  return o.FailedStep == TUpdateStep::ProgramMain || o.FailedStep == TUpdateStep::VerifyMain ||
         o.FailedStep == TUpdateStep::ProgramAux;
}

}  // namespace

std::string CarriedVersionText(const TCarried& carried) { return AsciiText(DisplayVersion(carried.Version)); }

std::string ShownVersion(const std::string& sw) { return AsciiText(DisplayVersion(Widen(sw))); }

std::string DeviceName(const TListedDevice& d) {
  if (d.Identified) return d.Data.SNS;
  if (d.NoAccess && d.Data.SN.empty()) return NoAccessDeviceText(d.Entry);
  return "USB " + d.Data.SN;
}

std::string NoAccessMessage() {
  return std::string("this user may not open the device (no access); nothing was programmed. Fix: ") + kNoAccessFix;
}

const char* BootloaderName(TBootloader b) {
  return b == TBootloader::Aux ? "auxiliary controller's bootloader" : "main controller's bootloader";
}

void SetNamedProgram(const std::string& program) {
  std::lock_guard lock(g_ProgramMutex);
  g_Program = program;
}

std::string UnfinishedWhy(const THistoryEntry& e, bool its) {
  const std::string the = its ? "its " : "the ";
  if (e.Kind == "verify") {
    return the + "verify of " + e.Time + " found its firmware differing from the carried one (" + e.FailedStep + ")";
  }
  if (e.Outcome == "started") return the + "update of " + e.Time + " never ended (its program was stopped or lost power)";
  return the + "update of " + e.Time + " did not finish (" + e.FailedStep + ")";
}

bool NeedsForce(const TDeviceData& device, bool identified, const std::u16string& carried) {
  return identified && FirmwareStatusSlotFor(device.Sw, carried) == 24;
}

std::string NamedProgramName() { return NamedProgram(); }

std::string VerifyCommandFor(const TListedDevice& device) {
  return NamedProgram() + (device.Identified ? " verify --serial " + device.Data.SNS
                                             : " verify --usb-serial " + device.Data.SN);
}

std::string UpdateCommandFor(const TListedDevice& device, const std::u16string& carried) {
  return Command(device, false, carried);
}

std::string StateAfter(const TUpdateOutcome& o, const TListedDevice& device, const std::u16string& carried) {
  if (o.Ok) return {};
  // A device left in a bootloader answers no identification, and one that answered with another serial number
  // after a restart is no longer found by the old one: only its USB serial number names it.
  const std::string cmd = "`" + Command(device, LeftInBootloader(o) || o.FromBootloader != TBootloader::None ||
                                                    o.OtherAfterRestart,
                                        carried) + "`";
  if (o.OtherAfterRestart && o.BackAfterAux) {
    // Both flashes verified before the last restart; what answered after it is what needs a look.
    return "Both controllers were programmed and verified; run `" + NamedProgram() + " verify --usb-serial " +
           device.Data.SN + "` to check the device that answers now";
  }
  if (!o.MainTouched) {
    if (o.FailedStep == TUpdateStep::Interrupted) {
      return "The device is unchanged (" + ShownVersion(device.Data.Sw) + "); run " + cmd + " to update it";
    }
    return {};
  }
  // Finished from its auxiliary bootloader and failed there: that bootloader may answer reads and still not
  // take the programming. The main controller is complete, so a device switched off and on starts its main
  // firmware, from where the whole auxiliary sequence runs.
  if (o.FromBootloader == TBootloader::Aux &&
      (o.FailedStep == TUpdateStep::ProbeAux || o.FailedStep == TUpdateStep::ProgramAux ||
       o.FailedStep == TUpdateStep::VerifyAux)) {
    return "The auxiliary controller is not completely programmed: run " + cmd +
           " again; if it fails the same way, switch the device off and on (or disconnect and reconnect it), "
           "which starts its main firmware, and then run " + cmd;
  }
  switch (o.FailedStep) {
    case TUpdateStep::ProgramMain:
    case TUpdateStep::VerifyMain:
      return "The device has no working firmware until it is updated again: keep it connected and powered and "
             "run " + cmd;
    case TUpdateStep::MainNotBack:
      return "The update is unfinished: reconnect the device and run " + cmd + " to finish it";
    case TUpdateStep::ProgramAux:
    case TUpdateStep::VerifyAux:
      return "The auxiliary controller is not completely programmed: the device is not ready for use until the "
             "update is finished; run " + cmd;
    case TUpdateStep::Interrupted: return "The update is unfinished; run " + cmd + " to finish it";
    case TUpdateStep::VersionAfter: return "The update is unfinished; run " + cmd + " to update it again";
    case TUpdateStep::Identify:
    case TUpdateStep::WrongDevice:
    case TUpdateStep::LoadMain:
    case TUpdateStep::Record:
      // Stopped before anything was sent but reads: a device found in a bootloader is still there.
      if (o.FromBootloader != TBootloader::None && o.Identified.SNS.empty()) {
        return "The device is still in its " + std::string(BootloaderName(o.FromBootloader)) +
               " with incomplete firmware; run " + cmd + " once the cause is mended";
      }
      break;
    default: break;
  }
  return "The main controller holds the new firmware, the auxiliary controller does not: the update is unfinished; "
         "run " + cmd + " to finish it";
}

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

}  // namespace quentaris
