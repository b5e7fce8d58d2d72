// The plain-text reports of the command line: device table, carried images, history lines, update, plan,
// verify and read results.
#include "OutputText.h"

#include <algorithm>
#include <cstdio>

#include "DevUtils.h"
#include "ProgramVersion.h"
#include "Unfinished.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

std::string Pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string HexAddress(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%05X", static_cast<unsigned>(v));
  return buf;
}

namespace {

void WriteNoAccess(std::ostream& out, const std::vector<TListedDevice>& noAccess) {
  if (noAccess.empty()) return;
  out << (noAccess.size() == 1 ? "A device is" : std::to_string(noAccess.size()) + " devices are")
      << " present but this user may not open " << (noAccess.size() == 1 ? "it" : "them") << " (no access):\n";
  for (const auto& d : noAccess) out << "  " << NoAccessDeviceText(d.Entry) << '\n';
  out << "Fix: " << kNoAccessFix << ".\n";
}

}  // namespace

void WriteDeviceTable(std::ostream& out, const std::vector<TListedDevice>& devices,
                      const std::vector<TListedDevice>& noAccess, const TCarried& carried) {
  out << "Carried firmware " << CarriedVersionText(carried) << " for " << VariantName(carried.IsMobile) << "\n";
  if (devices.empty()) {
    out << (noAccess.empty() ? "No QUENTARIS device found.\n" : "No QUENTARIS device found that this user may open.\n");
    WriteNoAccess(out, noAccess);
    return;
  }
  out << Pad("INDEX", 6) << Pad("PORT", 9) << Pad("USB SERIAL", 12) << Pad("DESCRIPTION", 20) << Pad("SERIAL", 9)
      << Pad("VARIANT", 8) << Pad("HARDWARE", 10) << Pad("SOFTWARE", 9) << Pad("BATTERY", 8) << "FIRMWARE\n";
  for (const auto& d : devices) {
    out << Pad(std::to_string(d.Data.Idx), 6) << Pad((d.Entry.PortPath.empty() ? "-" : d.Entry.PortPath) + " ", 9)
        << Pad(d.Data.SN, 12) << Pad(d.Data.Name, 20);
    if (!d.Identified && d.Bootloader != TBootloader::None) {
      const std::optional<bool> variant = VariantOfDescription(d.Data.Name);
      out << Pad("-", 9) << Pad(variant ? VariantName(*variant) : "?", 8) << Pad("-", 10) << Pad("-", 9)
          << Pad("-", 8) << FirmwareStatusText(d, carried.Version) << " (in its "
          << (d.Bootloader == TBootloader::Main ? "main" : "auxiliary") << " bootloader)\n";
      continue;
    }
    if (!d.Identified) {
      out << "identification failed (no or no valid answer to command 37)\n";
      continue;
    }
    out << Pad(d.Data.SNS, 9) << Pad(VariantName(d.Data.IsMobile), 8) << Pad(d.Data.Hw, 10)
        << Pad(ShownVersion(d.Data.Sw), 9)
        << Pad(d.BatteryReported ? std::to_string(d.Data.Battery) + " %" : "-", 8)
        << FirmwareStatusText(d, carried.Version) << '\n';
  }
  for (const auto& d : devices) {
    if (const std::string note = BootloaderNote(d, carried); !note.empty()) {
      out << note << ".\n";
    } else if (d.Unfinished) {
      out << UnfinishedNote(d, carried.Version) << ".\n";
    }
  }
  WriteNoAccess(out, noAccess);
}

void WriteFirmwareText(std::ostream& out, const TFirmwareInfo& info) {
  out << "Program version   " << kProgramVersion << "\n"
      << "Firmware version  " << AsciiText(DisplayVersion(info.Version)) << "\n"
      << "Built for         " << VariantName(info.IsMobile) << "\n";
  for (const auto& img : info.Images) {
    out << "\n" << img.Resource << " (" << img.Controller << " controller)\n";
    if (!img.Loaded) {
      out << "  the image cannot be read\n";
      continue;
    }
    out << "  programmed range  " << HexAddress(img.First) << " .. " << HexAddress(img.Last) << "\n"
        << "  size              " << img.Size << " bytes\n"
        << "  SHA-256 (bytes)   " << img.ProgrammedSha256 << "\n"
        << "  SHA-256 (HEX)     " << img.HexSha256 << " (" << img.HexSize << " bytes of Intel HEX)\n";
  }
}

void WriteHistoryText(std::ostream& out, const std::vector<THistoryEntry>& entries) {
  for (const auto& e : entries) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", e.DurationSeconds);
    out << e.Time << "  " << Pad(e.FrontEnd, 7) << Pad(e.Kind, 7) << Pad(e.DeviceSerial, 9) << Pad(e.UsbSerial, 11)
        << e.VersionBefore << " -> " << (e.VersionAfter.empty() ? std::string("?") : e.VersionAfter) << "  "
        << Pad(e.Outcome, 8) << dur;
    if (e.Outcome == "started") {
      out << "  " << e.Detail;
    } else if (e.Outcome != "success") {
      out << "  " << e.FailedStep << ": " << e.Detail;
    }
    out << '\n';
  }
}

void WriteResultsText(std::ostream& out, const std::vector<TDeviceResult>& results) {
  for (const auto& r : results) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", r.Seconds);
    // A name as long as the column ("USB QT000001") still keeps a blank before the outcome; a message that
    // begins with the outcome says it already ("interrupted before ..."): not twice.
    const bool saysOutcome = !r.Outcome.empty() && r.Message.rfind(r.Outcome, 0) == 0;
    out << Pad(DeviceName(r.Device) + " ", 10) << (saysOutcome ? "" : Pad(r.Outcome, 12)) << r.Message;
    if (r.Ran) out << "  (" << dur << ")";
    out << '\n';
  }
}

void WritePlanText(std::ostream& out, const std::vector<TDeviceResult>& results, const TCarried& carried) {
  const bool reads = std::any_of(results.begin(), results.end(), [](const TDeviceResult& r) {
    return !r.Device.Identified && r.Device.Bootloader != TBootloader::None;
  });
  out << "Dry run: nothing was sent to the devices but identification"
      << (reads ? " and, to a device in a bootloader, reads" : "") << ".\n";
  for (const auto& r : results) {
    const std::string now = r.Device.Identified ? ShownVersion(r.Device.Data.Sw) : std::string("?");
    out << Pad(DeviceName(r.Device), 10) << Pad(now + " -> " + CarriedVersionText(carried), 16) << r.Outcome
        << ": " << r.Message << '\n';
  }
}

void WriteReadResultsText(std::ostream& out, const std::vector<TReadJobResult>& results) {
  for (const auto& r : results) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", r.Seconds);
    out << Pad(DeviceName(r.Device), 10) << Pad(r.Outcome, 12) << r.Message;
    if (r.Ran) out << "  (" << dur << ")";
    out << '\n';
    for (const bool aux : {false, true}) {
      const TControllerReadout& c = aux ? r.Read.Aux : r.Read.Main;
      if (c.Sha256.empty()) continue;
      out << "          " << Pad(aux ? "auxiliary controller" : "main controller", 22)
          << Pad(HexAddress(c.First) + ".." + HexAddress(c.Last), 18) << "SHA-256 " << c.Sha256 << '\n';
    }
    for (const auto& f : r.Files) out << "          wrote " << f << '\n';
  }
}

}  // namespace quentaris::cli
