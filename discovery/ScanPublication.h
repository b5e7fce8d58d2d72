// The window-side rules of a scan publication: when the list counts as changed and what gets selected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DevContext.h"
#include "DevTypes.h"
#include "UsbLink.h"

namespace quentaris {

// USB descriptions of the devices this program serves begin with this text, letter case significant.
inline constexpr std::string_view kDeviceDescriptionPrefix = "QUENTARIS TQ";
[[nodiscard]] bool IsQuentarisDescription(std::string_view description);

// The number of devices the driver lists; false when the link reports an error or the call throws, which
// ends a scan pass or a search pass without a device.
[[nodiscard]] bool CountDevices(UsbLink& link, uint32_t& count);

// A device that is there but that this user may not open, and that may be a QUENTARIS device: its
// description says so, or it could not be read for want of access.
[[nodiscard]] bool MayBeQuentarisWithoutAccess(const TLinkEntry& entry);

// Those devices from one look at the bus (empty when there are none); false when the list cannot be read
// or the call throws.
bool FindNoAccessDevices(UsbLink& link, std::vector<TLinkEntry>& devices);

// Identification of one device for a pass: a failure or an exception only skips that device.
[[nodiscard]] bool TryIdentify(TContext& ctx, TDeviceData& data);

// True when the window must rebuild: a forced publication (devLstUpd, which is cleared here), another
// count, or another USB serial number at any position. Records are compared by position and by SN only.
bool ScanChanged(const std::vector<TDeviceData>& scan, const std::vector<TDeviceData>& devLst,
                 bool& devLstUpd);

// Ordering and matching of the drop-down's texts: letter case ignored (ASCII and Latin-1 letters).
[[nodiscard]] bool SameTextIgnoreCase(std::u16string_view a, std::u16string_view b);
[[nodiscard]] bool TextLessIgnoreCase(std::u16string_view a, std::u16string_view b);

// The drop-down after a rebuild: the SNS texts of devLst in the list's text order ("1000" before "999"),
// and the item to select: the first one equal to the remembered text ignoring case, else the first item,
// else none (-1).
struct TSelectList {
  std::vector<std::u16string> Items;
  int Selected = -1;
};
[[nodiscard]] std::vector<std::u16string> SortedSelectItems(const std::vector<TDeviceData>& devLst);
[[nodiscard]] int PickSelection(const std::vector<std::u16string>& items, std::u16string_view remembered);
[[nodiscard]] TSelectList BuildSelectList(const std::vector<TDeviceData>& devLst,
                                          std::u16string_view remembered);

// The record the drop-down's text names: the first whose SNS equals it exactly; -1 for none or empty text.
[[nodiscard]] int FindDeviceBySns(const std::vector<TDeviceData>& devLst, std::u16string_view text);

}  // namespace quentaris
