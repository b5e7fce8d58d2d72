// The listing pass: description filter, USB serial number, identification kept or reported as failed.
#include "DeviceList.h"

#include <cstdio>

#include "DevUtils.h"
#include "ScanPublication.h"
#include "UpdateSequence.h"

namespace quentaris {

bool ReportsBattery(const TContext& ctx) { return ctx.DeviceInfo.Ty == 4 && ctx.DeviceInfo.STy == 50; }

bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices) {
  std::vector<TListedDevice> noAccess;
  return ListDevices(ctx, devices, noAccess);
}

bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices, std::vector<TListedDevice>& noAccess) {
  devices.clear();
  noAccess.clear();
  std::vector<TLinkEntry> entries;
  try {
    if (ctx.Link.UsbSnapshot(entries) != FT_OK) return false;
  } catch (...) {
    return false;
  }
  struct TExpectGuard {
    UsbLink& Link;
    ~TExpectGuard() { Link.ClearExpected(); }
  } expectGuard{ctx.Link};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TLinkEntry& e = entries[i];
    TListedDevice d;
    d.Data.Idx = static_cast<int32_t>(i);
    if (e.Status == FT_OK) {
      d.Data.Name = e.Description;
      d.Data.SN = e.Serial;
    }
    d.Entry = e;
    if (MayBeQuentarisWithoutAccess(e)) {
      d.NoAccess = true;
      noAccess.push_back(std::move(d));
      continue;
    }
    if (e.Status != FT_OK || !IsQuentarisDescription(e.Description)) continue;
    // Each device gets a record of its own: nothing of the device before may show up in it. The open must
    // reach the device of this entry: had the list moved since, it is refused rather than another device's
    // answers shown under this one's USB serial number.
    ctx.Link.ExpectDevice(d.Data.Name, d.Data.SN);
    d.Identified = TryIdentify(ctx, d.Data) && !d.Data.SNS.empty();
    d.BatteryReported = d.Identified && ReportsBattery(ctx);
    if (!d.Identified) d.Bootloader = ProbeBootloaderAt(ctx, d.Data.Idx);
    if (d.Identified) d.Data.IOutCal = ctx.LastIOutCal;
    devices.push_back(std::move(d));
  }
  return true;
}

std::string NoAccessDeviceText(const TLinkEntry& entry) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(entry.VendorId),
                static_cast<unsigned>(entry.ProductId));
  std::string text = ids;
  // sysfs names a device "BUS-PORT.PORT...".
  const auto dash = entry.PortPath.find('-');
  if (dash != std::string::npos) {
    text += " on bus " + entry.PortPath.substr(0, dash) + " port " + entry.PortPath.substr(dash + 1);
  }
  if (!entry.Node.empty()) text += " (" + entry.Node + ")";
  if (entry.Status == FT_OK) text += ", \"" + entry.Description + "\" " + entry.Serial;
  return text;
}

std::string FirmwareStatusText(const TListedDevice& device, const std::u16string& carried) {
  if (device.Bootloader != TBootloader::None) return "incomplete";
  // A half-updated device may well report the carried version from its new main controller.
  if (device.Unfinished) return "unfinished";
  if (!device.Identified) return "unknown";
  switch (FirmwareStatusSlotFor(device.Data.Sw, carried)) {
    case 23: return device.HistoryUnknown.empty() ? "up to date" : "unknown";
    case 24: return "newer";
    case 25: return "older";
    default: return "unknown";
  }
}

const char* VariantName(bool isMobile) { return isMobile ? "TQ" : "TQ-650"; }

}  // namespace quentaris
