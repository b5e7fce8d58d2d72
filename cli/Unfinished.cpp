// Devices left half-updated: the history's word on them, and what a person is told to do about it.
#include "Unfinished.h"

#include <mutex>

#include "DevUtils.h"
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

std::string BootloaderNote(const TListedDevice& device, const TCarried& carried) {
  if (device.Identified || device.Bootloader == TBootloader::None) return {};
  std::string text = DeviceName(device) + ": in its " + BootloaderName(device.Bootloader) +
                     ", its firmware is incomplete; ";
  const std::optional<bool> variant = VariantOfDescription(device.Data.Name);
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
