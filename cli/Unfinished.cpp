// Devices left half-updated: the history's word on them, and what a person is told to do about it.
#include "Unfinished.h"

#include <mutex>

#include "DevUtils.h"
#include "HistoryStore.h"

namespace quentaris::cli {


// Combines what a device reports with what the update history says of it, and words the result as
// notes and commands. MarkUnfinished has to run first, because the history notes read the
// Unfinished, HistoryUnknown and HistoryFault it leaves on each device. The bootloader texts rest
// on the device's Bootloader state and USB description instead. A note function returns an empty
// string when its case does not apply, so a caller can try them in turn.
void MarkUnfinished(std::vector<TListedDevice>& devices, const std::string& historyPath, std::ostream& err) {
  if (devices.empty()) return;
  std::string error;
  THistoryFault fault = THistoryFault::None;
  auto store = THistoryStore::Open(historyPath, error, false, &fault);
  if (!store && error.empty()) return;  // nothing was ever recorded
  for (TListedDevice& d : devices) {
    THistoryWord word;
    // A store that did not open with an error falls through to the warning on the first device.
    // The SNS is passed only for an identified device; otherwise Judge gets an empty string in its
    // place.
    if (store && store->Judge(d.Identified ? d.Data.SNS : std::string(), d.Data.SN, word, error)) {
      d.Unfinished = word.Unfinished;
      d.HistoryUnknown = word.Unknown;
      d.HistoryFault = word.Fault;
      continue;
    }
    if (store) {
      // Judge's error gets the path in front here; an error from Open is shown as it came.
      error.insert(0, historyPath + ": ");
      fault = store->LastFault();
    }
    err << "quentaris-cli: warning: cannot read the update history (" << error
        << "); whether a device's last update finished is unknown\n";
    // One failed lookup makes the whole list unknown, including devices already judged in earlier
    // rounds, so no mark from a partly read history survives.
    for (TListedDevice& each : devices) {
      each.Unfinished.reset();
      each.HistoryUnknown = error;
      each.HistoryFault = fault;
    }
    return;
  }
}

bool HistoryLeavesUnknown(const TListedDevice& device, const TCarried& carried) {
  // A definite Unfinished mark wins over an unknown history, since the device then has a finish
  // command of its own.
  return device.Identified && !device.Unfinished && !device.HistoryUnknown.empty() &&
         FirmwareStatusSlotFor(device.Data.Sw, carried.Version) == 23;
}

std::string ForceCommandFor(const TListedDevice& device, const TCarried& carried) {
  std::string cmd = UpdateCommandFor(device, carried.Version);
  // UpdateCommandFor may already have put the flag in; the search keeps it from appearing twice.
  if (cmd.find(" --force") == std::string::npos) cmd += " --force";
  return cmd;
}

std::string HistoryUnknownNote(const TListedDevice& device, const TCarried& carried) {
  if (!HistoryLeavesUnknown(device, carried)) return {};
  std::string text = DeviceName(device) + ": reports " + ShownVersion(device.Data.Sw) + ", but ";
  // A store that could not be read says why and what mends it; a repaired one lets a verify or an update
  // settle the device.
  if (device.HistoryFault != THistoryFault::None) {
    return text + "the update history cannot be read (" + device.HistoryUnknown +
           "), so whether its last update finished is unknown; " +
           HistoryFaultAdvice(device.HistoryFault, NamedProgramName());
  }
  // Here HistoryUnknown is spliced in as a clause of the sentence, not in brackets as above, so
  // its text has to read well after "but".
  return text + device.HistoryUnknown + ", so whether its last update finished is unknown; run `" +
         VerifyCommandFor(device) + "` to settle it, or `" + ForceCommandFor(device, carried) + "` to update it";
}

std::string BootloaderNote(const TListedDevice& device, const TCarried& carried) {
  if (device.Identified || device.Bootloader == TBootloader::None) return {};
  std::string text = DeviceName(device) + ": in its " + BootloaderName(device.Bootloader) +
                     ", its firmware is incomplete; ";
  const std::optional<bool> variant = VariantOfDescription(device.Data.Name);
  // An empty variant means the description decides nothing; it must be ruled out before *variant
  // is read below.
  if (!variant) {
    return text + "its USB description \"" + device.Data.Name +
           "\" names neither variant, so which firmware it needs is unknown";
  }
  if (*variant != carried.IsMobile) {
    return text + "it is a " + VariantName(*variant) + ", and this program carries the firmware for the " +
           VariantName(carried.IsMobile) + ": finish it with the program for the " + VariantName(*variant);
  }
  return text + "run `" + UpdateCommandFor(device, carried.Version) + "` to finish it";
}

std::string FinishCommand(const TListedDevice& device, const TCarried& carried) {
  if (!device.Identified && device.Bootloader != TBootloader::None) {
    // An empty optional never equals one holding a value, so this single comparison turns away
    // both an unnamed variant and the other one.
    if (VariantOfDescription(device.Data.Name) != std::optional<bool>(carried.IsMobile)) return {};
    return UpdateCommandFor(device, carried.Version);
  }
  return device.Unfinished ? UpdateCommandFor(device, carried.Version) : std::string();
}

std::string UnfinishedNote(const TListedDevice& device, const std::u16string& carried) {
  if (!device.Unfinished) return {};
  const THistoryEntry& e = *device.Unfinished;
  return DeviceName(device) + ": " + UnfinishedWhy(e) + "; run `" + UpdateCommandFor(device, carried) + "` to finish it";
}

}  // namespace quentaris::cli
