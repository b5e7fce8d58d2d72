// The listing pass: description filter, USB serial number, identification kept or reported as failed.
#include "DeviceList.h"

#include "DevUtils.h"
#include "ScanPublication.h"

namespace quentaris {

bool ReportsBattery(const TContext& ctx) { return ctx.DeviceInfo.Ty == 4 && ctx.DeviceInfo.STy == 50; }

bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices) {
  devices.clear();
  uint32_t count = 0;
  if (!CountDevices(ctx.Link, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TListedDevice d;
    try {
      if (ctx.Link.UsbDescriptionByIndex(i, d.Data.Name) != FT_OK || !IsQuentarisDescription(d.Data.Name)) {
        continue;
      }
      if (ctx.Link.UsbSerialByIndex(i, d.Data.SN) != FT_OK) continue;
    } catch (...) {
      continue;
    }
    d.Data.Idx = static_cast<int32_t>(i);
    // Each device gets a record of its own: nothing of the device before may show up in it.
    d.Identified = TryIdentify(ctx, d.Data) && !d.Data.SNS.empty();
    d.BatteryReported = d.Identified && ReportsBattery(ctx);
    if (d.Identified) d.Data.IOutCal = ctx.LastIOutCal;
    devices.push_back(std::move(d));
  }
  return true;
}

std::string FirmwareStatusText(const TListedDevice& device, const std::u16string& carried) {
  // A half-updated device may well report the carried version from its new main controller.
  if (device.Unfinished) return "unfinished";
  if (!device.Identified) return "unknown";
  switch (FirmwareStatusSlotFor(device.Data.Sw, carried)) {
    case 23: return "up to date";
    case 24: return "newer";
    case 25: return "older";
    default: return "unknown";
  }
}

const char* VariantName(bool isMobile) { return isMobile ? "TQ" : "TQ-650"; }

}  // namespace quentaris
