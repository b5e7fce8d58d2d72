// One look at the bus for a front end that lists everything: every QUENTARIS device, identified or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DevContext.h"
#include "DevTypes.h"
#include "History.h"
#include "Programming.h"

namespace quentaris {

struct TListedDevice {
  TDeviceData Data;  // Idx, SN and Name always (for a device without access: when known); the rest only
                     // when Identified
  bool Identified = false;
  bool BatteryReported = false;  // Data.Battery holds a reading
  // What the history says when this device's last update stopped half-way (FindUnfinished); set by front
  // ends that read the history, never by the listing pass.
  std::optional<THistoryEntry> Unfinished;
  // Why the history could not be read for this device, when a front end asked it and it could not: whether
  // its last update finished is then unknown, and a device that reports the carried version is not up to
  // date. Empty when the history answered (or was not asked).
  std::string HistoryUnknown;
  THistoryFault HistoryFault = THistoryFault::None;  // why, for what the person is told to do
  // There, but this user may not open it: never identified.
  bool NoAccess = false;
  // Not identified, but this bootloader answered a read: the device holds no complete firmware and stays
  // there until an update finishes it.
  TBootloader Bootloader = TBootloader::None;
  TLinkEntry Entry;  // the device as the listing's enumeration saw it: ids, port path, node
};

// The devices whose USB description starts with "QUENTARIS TQ", in driver order, looked up in one
// enumeration; each identification opens exactly the device listed. Unlike a scan pass, a device that does
// not answer identification stays in the list (Identified false), and is asked with reads only whether a
// bootloader answers (Bootloader). False when the driver cannot list its devices.
bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices);
// The same, and apart from them the devices that are there but that this user may not open, when they may
// be QUENTARIS devices (see MayBeQuentarisWithoutAccess); those are never in devices.
bool ListDevices(TContext& ctx, std::vector<TListedDevice>& devices, std::vector<TListedDevice>& noAccess);

// "0403:6001 on bus 1 port 3.2 (/dev/ttyUSB0), "QUENTARIS TQ" QT000001": what is known of such a device.
[[nodiscard]] std::string NoAccessDeviceText(const TLinkEntry& entry);

// The identify reply just decoded carries a battery reading (only one device type reports its charge).
[[nodiscard]] bool ReportsBattery(const TContext& ctx);

// "older", "up to date", "newer" against the carried version, or "unknown" for a device not identified;
// "unfinished" whatever it reports when its last update stopped half-way; "incomplete" for a device held in
// a bootloader; "unknown" too for one that reports the carried version while its history cannot be read.
[[nodiscard]] std::string FirmwareStatusText(const TListedDevice& device, const std::u16string& carried);

// "TQ" for the mobile variant, "TQ-650" for the stationary one.
[[nodiscard]] const char* VariantName(bool isMobile);

}  // namespace quentaris
