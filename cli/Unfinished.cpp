// Devices left half-updated: the history's word on them, and what a person is told to do about it.
#include "Unfinished.h"

#include "HistoryStore.h"

namespace quentaris::cli {

void MarkUnfinished(std::vector<TListedDevice>& devices, const std::string& historyPath, std::ostream& err) {
  if (devices.empty()) return;
  std::string error;
  auto store = THistoryStore::Open(historyPath, error, false);
  if (!store && error.empty()) return;  // nothing was ever recorded
  for (TListedDevice& d : devices) {
    if (!store || !store->FindUnfinished(d.Identified ? d.Data.SNS : std::string(), d.Data.SN, d.Unfinished, error)) {
      err << "quentaris-cli: warning: cannot read the history (" << error
          << "); devices whose last update did not finish are not recognised\n";
      for (TListedDevice& each : devices) each.Unfinished.reset();
      return;
    }
  }
}

std::string UnfinishedWhy(const THistoryEntry& e, bool its) {
  const std::string the = its ? "its " : "the ";
  if (e.Kind == "verify") {
    return the + "verify of " + e.Time + " found its firmware differing from the carried one (" + e.FailedStep + ")";
  }
  if (e.Outcome == "started") return the + "update of " + e.Time + " never ended (its program was stopped or lost power)";
  return the + "update of " + e.Time + " did not finish (" + e.FailedStep + ")";
}

std::string UpdateCommandFor(const TListedDevice& device) {
  return device.Identified ? "quentaris-cli update --serial " + device.Data.SNS
                           : "quentaris-cli update --usb-serial " + device.Data.SN;
}

std::string UnfinishedNote(const TListedDevice& device) {
  if (!device.Unfinished) return {};
  const THistoryEntry& e = *device.Unfinished;
  return DeviceName(device) + ": " + UnfinishedWhy(e) + "; run `" + UpdateCommandFor(device) + "` to finish it";
}

std::string StateAfter(const TUpdateOutcome& o, const TListedDevice& device) {
  if (o.Ok) return {};
  const std::string cmd = "`" + UpdateCommandFor(device) + "`";
  if (!o.MainTouched) {
    if (o.FailedStep == TUpdateStep::Interrupted) {
      return "The device is unchanged (" + ShownVersion(device.Data.Sw) + "); run " + cmd + " to update it";
    }
    return {};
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
    default: break;
  }
  return "The main controller holds the new firmware, the auxiliary controller does not: the update is unfinished; "
         "run " + cmd + " to finish it";
}

}  // namespace quentaris::cli
