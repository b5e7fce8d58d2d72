// One look at the bus for a front end that lists everything: every QUENTARIS device, identified or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DevContext.h"
#include "DevTypes.h"
#include "History.h"

namespace quentaris {

struct TListedDevice {
  TDeviceData Data;  // Idx, SN and Name always; the rest only when Identified
  bool Identified = false;
  bool BatteryReported = false;  // Data.Battery holds a reading
  // What the history says when this device's last update stopped half-way (FindUnfinished); set by front
  // ends that read the history, never by the listing pass.
  std::optional<THistoryEntry> Unfinished;
};

// The devices whose USB description starts with "QUENTARIS TQ", in driver order. Unlike a scan pass, a
// device that does not answer identification stays in the list (Identified false). False when the driver
// cannot count its devices.
bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices);

// The identify reply just decoded carries a battery reading (only one device type reports its charge).
[[nodiscard]] bool ReportsBattery(const TContext& ctx);

// "older", "up to date", "newer" against the carried version, or "unknown" for a device not identified;
// "unfinished" whatever it reports when its last update stopped half-way.
[[nodiscard]] std::string FirmwareStatusText(const TListedDevice& device, const std::u16string& carried);

// "TQ" for the mobile variant, "TQ-650" for the stationary one.
[[nodiscard]] const char* VariantName(bool isMobile);

}  // namespace quentaris
