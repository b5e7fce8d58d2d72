// Change test, drop-down order and selection for the publication of a scan.
#include "ScanPublication.h"

#include <algorithm>

#include "DevUtils.h"

namespace quentaris {

namespace {

char16_t FoldCase(char16_t c) {
  // Adding 0x20 maps A..Z to a..z and the Latin-1 capitals to their small letters, so 0xC4 becomes
  // 0xE4. 0xD7 sits among those capitals but is the multiplication sign; folding it would make it
  // equal to the division sign 0xF7.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    return static_cast<char16_t>(c + 0x20);
  }
  return c;
}

}  // namespace

bool CountDevices(UsbLink& link, uint32_t& count) {
  count = 0;
  try {
    return link.UsbDeviceCount(count) == FT_OK;
  } catch (...) {
    return false;
  }
}

bool MayBeQuentarisWithoutAccess(const TLinkEntry& entry) {
  // A failed status means the description could not be read, so the entry is kept as a possible
  // match instead of being judged by its text.
  return entry.NoAccess && (entry.Status != FT_OK || IsQuentarisDescription(entry.Description));
}

bool FindNoAccessDevices(UsbLink& link, std::vector<TLinkEntry>& devices) {
  devices.clear();
  std::vector<TLinkEntry> entries;
  try {
    if (link.UsbSnapshot(entries) != FT_OK) return false;
  } catch (...) {
    return false;
  }
  for (TLinkEntry& e : entries) {
    if (MayBeQuentarisWithoutAccess(e)) devices.push_back(std::move(e));
  }
  return true;
}

bool TryIdentify(TContext& ctx, TDeviceData& data) {
  try {
    return IdentifyDevice(ctx, data);
  } catch (...) {
    return false;
  }
}

bool IsQuentarisDescription(std::string_view description) {
  return description.starts_with(kDeviceDescriptionPrefix);
}

bool ScanChanged(const std::vector<TDeviceData>& scan, const std::vector<TDeviceData>& devLst,
                 bool& devLstUpd) {
  // The forced flag is used up by this call, so a caller that gets true must rebuild at once; the
  // next call compares the lists again.
  if (devLstUpd) {
    devLstUpd = false;
    return true;
  }
  if (scan.size() != devLst.size()) {
    return true;
  }
  // The sizes are equal here, so one index serves both lists. The same devices in another order
  // count as a change.
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (scan[i].SN != devLst[i].SN) {
      return true;
    }
  }
  return false;
}

bool SameTextIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // The size test comes first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return FoldCase(x) == FoldCase(y);
         });
}

bool TextLessIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return FoldCase(x) < FoldCase(y); });
}

std::vector<std::u16string> SortedSelectItems(const std::vector<TDeviceData>& devLst) {
  std::vector<std::u16string> items;
  items.reserve(devLst.size());
  for (const TDeviceData& d : devLst) {
    items.push_back(Widen(d.SNS));
  }
  // Texts that differ only in letter case compare as equivalent; the stable sort keeps them in
  // devLst order, so the list does not depend on the sort's internals.
  std::stable_sort(items.begin(), items.end(),
                   [](const std::u16string& a, const std::u16string& b) { return TextLessIgnoreCase(a, b); });
  return items;
}

int PickSelection(const std::vector<std::u16string>& items, std::u16string_view remembered) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (SameTextIgnoreCase(items[i], remembered)) {
      return static_cast<int>(i);
    }
  }
  return items.empty() ? -1 : 0;
}

TSelectList BuildSelectList(const std::vector<TDeviceData>& devLst, std::u16string_view remembered) {
  TSelectList list;
  list.Items = SortedSelectItems(devLst);
  list.Selected = PickSelection(list.Items, remembered);
  return list;
}

// Sorting separates an item's index from its record's: SNS texts "999" and "1000" in devLst show
// as "1000", "999", so item 0 belongs to devLst[1]. The text leads back to the record; with
// duplicates the first record wins.
int FindDeviceBySns(const std::vector<TDeviceData>& devLst, std::u16string_view text) {
  if (text.empty()) {
    return -1;
  }
  for (std::size_t i = 0; i < devLst.size(); ++i) {
    if (Widen(devLst[i].SNS) == text) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace quentaris
