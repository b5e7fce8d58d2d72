// Which listed devices a command works on: by device serial, by USB serial, by USB port, all, or the only one.
#include "DeviceChoice.h"

#include <algorithm>

#include "Unfinished.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

namespace {

// "; 1 device is present but this user may not open it: ..." when there are such devices.
std::string NoAccessNote(const std::vector<TListedDevice>& listed) {
  std::string names;
  std::size_t n = 0;
  for (const auto& d : listed) {
    if (!d.NoAccess) continue;
    names += (n++ == 0 ? "" : "; ") + NoAccessDeviceText(d.Entry);
  }
  if (n == 0) return {};
  return "; " + (n == 1 ? std::string("1 device is") : std::to_string(n) + " devices are") +
         " present but this user may not open " + (n == 1 ? "it" : "them") + " (" + names + "). Fix: " + kNoAccessFix;
}

// A device held in a bootloader tells no serial number: the one asked for may be it.
std::string HeldNote(const std::vector<TListedDevice>& listed) {
  std::string notes;
  for (const auto& d : listed) {
    const std::string note = BootloaderNote(d, CarriedBuild());
    if (!note.empty()) notes += "; " + note;
  }
  if (notes.empty()) return {};
  return "; a device held in a bootloader tells no serial number, and it may be that one" + notes;
}

}  // namespace

bool ChooseDevices(const TCliOptions& o, const std::vector<TListedDevice>& listed,
                   std::vector<TListedDevice>& chosen, TFatal& fatal) {
  chosen.clear();
  if (o.All && (!o.Serials.empty() || !o.UsbSerials.empty() || !o.Ports.empty())) {
    fatal = TFatal{ExitUsage, "--all cannot be combined with --serial, --usb-serial or --port"};
    return false;
  }
  if (o.All) {
    chosen = listed;
    if (chosen.empty()) fatal = TFatal{ExitNoDevice, "no QUENTARIS device found" + NoAccessNote(listed)};
    return !chosen.empty();
  }
  if (!o.Serials.empty() || !o.UsbSerials.empty() || !o.Ports.empty()) {
    auto add = [&](const TListedDevice& d) {
      const bool known = std::any_of(chosen.begin(), chosen.end(),
                                     [&](const TListedDevice& c) { return c.Data.SN == d.Data.SN; });
      if (!known) chosen.push_back(d);
    };
    for (const std::string& s : o.Serials) {
      std::vector<const TListedDevice*> hits;
      for (const auto& d : listed) {
        if (d.Identified && d.Data.SNS == s) hits.push_back(&d);
      }
      if (hits.empty()) {
        fatal = TFatal{ExitNoDevice,
                       "no device with serial number " + s + " found" + HeldNote(listed) + NoAccessNote(listed)};
        return false;
      }
      if (hits.size() > 1) {
        fatal = TFatal{ExitNoDevice, "several devices report serial number " + s + "; choose them by --usb-serial"};
        return false;
      }
      add(*hits[0]);
    }
    for (const std::string& s : o.UsbSerials) {
      const auto hits = std::count_if(listed.begin(), listed.end(),
                                      [&](const TListedDevice& d) { return d.Data.SN == s; });
      if (hits == 0) {
        fatal = TFatal{ExitNoDevice, "no device with USB serial number " + s + " found" + NoAccessNote(listed)};
        return false;
      }
      // Two adapters with one serial number cannot be told apart on the bus: the update could not even be
      // sure to reopen the same one after a restart.
      if (hits > 1) {
        fatal = TFatal{ExitNoDevice, std::to_string(hits) + " devices have the USB serial number " + s +
                                         "; connect only one of them to update it"};
        return false;
      }
      add(*std::find_if(listed.begin(), listed.end(), [&](const TListedDevice& d) { return d.Data.SN == s; }));
    }
    // The port only picks the device; its update still opens it by its strings wherever it is listed, as
    // for any other choice, so a device moved to another socket meanwhile is still the one updated.
    for (const std::string& p : o.Ports) {
      const auto at = [&](const TListedDevice& d) { return !d.Entry.PortPath.empty() && d.Entry.PortPath == p; };
      const auto hit = std::find_if(listed.begin(), listed.end(), at);
      if (hit == listed.end()) {
        fatal = TFatal{ExitNoDevice, "no device at port " + p + NoAccessNote(listed)};
        return false;
      }
      add(*hit);
    }
    return true;
  }
  if (listed.empty()) {
    fatal = TFatal{ExitNoDevice, "no QUENTARIS device found"};
    return false;
  }
  if (listed.size() > 1) {
    const auto denied = std::count_if(listed.begin(), listed.end(), [](const TListedDevice& d) { return d.NoAccess; });
    fatal = TFatal{ExitNoDevice, std::to_string(listed.size()) + " devices found" +
                                     (denied > 0 ? " (" + std::to_string(denied) + " of them without access)" : "") +
                                     "; choose with --serial, --usb-serial, --port or --all"};
    return false;
  }
  chosen = listed;
  return true;
}

}  // namespace quentaris::cli
