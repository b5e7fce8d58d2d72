// The plain-text reports of the command line: device table, carried images, history lines, update, plan,
// verify and read results.
#include "OutputText.h"

#include <algorithm>
#include <cstdio>

#include "Terminal.h"

#include "DevUtils.h"
#include "ProgramVersion.h"
#include "Unfinished.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

// Lays out the command line's results as plain text, one function per report, each writing
// straight to the stream it is given. The layouts rest on padded columns, and long texts go
// through one wrapping helper that keeps continuation lines indented. Where a report takes a
// width, 0 gives the full fixed form, while a terminal's width leads to narrower columns, fewer
// columns or wrapped reasons. The device table collects its cells before it prints a row, because
// column widths depend on the contents of all devices.
std::string Pad(std::string s, std::size_t width) {
  // The length is counted in bytes and a longer text is returned uncut, so callers that need a gap
  // after a long value append a blank before padding.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Five hex digits are a minimum: 0x800 becomes "0x00800", while a larger value takes more digits.
// The buffer holds "0x", the eight digits a 32-bit value can need and the terminating zero.
std::string HexAddress(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%05X", static_cast<unsigned>(v));
  return buf;
}

namespace {

// text on lines of at most width columns (0: one line), the first after first, the others after rest.
void WriteWrapped(std::ostream& out, const std::string& text, std::size_t width, const std::string& first,
                  const std::string& rest) {
  // The comparison is strict so that the last column stays free: at width 80 a text of 79 columns
  // still goes on one line.
  if (width == 0 || DisplayWidth(first + text) < width) {
    out << first << text << '\n';
    return;
  }
  // One column stays free and the indent is taken off: width 80 with a 4-column indent leaves 75.
  // The floor of 20 also keeps the unsigned subtraction from wrapping around, so on a very narrow
  // terminal the lines may be wider than it. The first prefix must not be wider than the others,
  // since the room is worked out from the others.
  const std::size_t room = width > rest.size() + 20 ? width - 1 - rest.size() : 20;
  const std::vector<std::string> lines = WrapWords(text, room);
  for (std::size_t i = 0; i < lines.size(); ++i) out << (i == 0 ? first : rest) << lines[i] << '\n';
}

// Writes nothing for an empty list, so callers need no check of their own. The fix is written
// once, after the devices, because it is the same for all of them.
void WriteNoAccess(std::ostream& out, const std::vector<TListedDevice>& noAccess, std::size_t width) {
  if (noAccess.empty()) return;
  out << (noAccess.size() == 1 ? "A device is" : std::to_string(noAccess.size()) + " devices are")
      << " present but this user may not open " << (noAccess.size() == 1 ? "it" : "them") << " (no access):\n";
  for (const auto& d : noAccess) WriteWrapped(out, NoAccessDeviceText(d.Entry), width, "  ", "    ");
  WriteWrapped(out, std::string("Fix: ") + kNoAccessFix + ".", width, "", "  ");
}

}  // namespace

void WriteDeviceTable(std::ostream& out, const std::vector<TListedDevice>& devices,
                      const std::vector<TListedDevice>& noAccess, const TCarried& carried, std::size_t width) {
  out << "Carried firmware " << CarriedVersionText(carried) << " for " << VariantName(carried.IsMobile) << "\n";
  // Without a usable device the table is left out, but devices that are present and cannot be
  // opened are still listed, and the sentence is worded to allow for them.
  if (devices.empty()) {
    out << (noAccess.empty() ? "No QUENTARIS device found.\n" : "No QUENTARIS device found that this user may open.\n");
    WriteNoAccess(out, noAccess, width);
    return;
  }
  // Decides between the two layouts from here on: measured columns with short headings, or the
  // fixed ones with full headings.
  const bool fit = width > 0;
  // Columns: header, the full form's width, and whether a narrow terminal may leave it out.
  struct TColumn {
    const char* Header;
    const char* Short;
    std::size_t Full;
    bool Optional;
    std::vector<std::string> Cells;
  };
  // The order is used by position further down: each row's cells must follow it, and column 4 is
  // where the reason of a failed identification begins. The last column has width 0 because it is
  // not padded.
  std::vector<TColumn> cols{{"INDEX", "IDX", 6, false, {}},      {"PORT", "PORT", 9, false, {}},
                            {"USB SERIAL", "USB SERIAL", 12, false, {}}, {"DESCRIPTION", "DESCRIPTION", 20, true, {}},
                            {"SERIAL", "SERIAL", 9, false, {}},   {"VARIANT", "VARIANT", 8, false, {}},
                            {"HARDWARE", "HW", 10, true, {}},     {"SOFTWARE", "SW", 9, false, {}},
                            {"BATTERY", "BATT", 8, false, {}},    {"FIRMWARE", "FIRMWARE", 0, false, {}}};
  // Runs parallel to the devices: an empty string means that the row is printed in full, any other
  // text replaces the cells from the serial number on.
  std::vector<std::string> unidentified;
  for (const auto& d : devices) {
    const bool id = d.Identified;
    // A device held in a bootloader says nothing of itself: its description names its variant.
    const bool held = !id && d.Bootloader != TBootloader::None;
    // Without a variant in the description the cell shows "?" instead of a guess.
    const std::optional<bool> heldVariant = held ? VariantOfDescription(d.Data.Name) : std::nullopt;
    // Ten cells in the order of the columns. The first four are filled for each device; the rest
    // hold values when it is identified, mostly "-" when it is held in a bootloader, and nothing
    // when identification failed.
    const std::vector<std::string> row{std::to_string(d.Data.Idx),
                                       d.Entry.PortPath.empty() ? "-" : d.Entry.PortPath,
                                       d.Data.SN,
                                       d.Data.Name,
                                       id ? d.Data.SNS : held ? "-" : "",
                                       id ? VariantName(d.Data.IsMobile) : held ? (heldVariant ? VariantName(*heldVariant) : "?") : "",
                                       id ? d.Data.Hw : held ? "-" : "",
                                       id ? ShownVersion(d.Data.Sw) : held ? "-" : "",
                                       id ? (d.BatteryReported ? std::to_string(d.Data.Battery) + " %" : "-") : held ? "-" : "",
                                       id ? FirmwareStatusText(d, carried.Version)
                                          : held ? FirmwareStatusText(d, carried.Version) + " (in its " +
                                                       (d.Bootloader == TBootloader::Main ? "main" : "auxiliary") +
                                                       " bootloader)"
                                                 : ""};
    for (std::size_t c = 0; c < cols.size(); ++c) cols[c].Cells.push_back(row[c]);
    unidentified.push_back(id || held ? "" : "identification failed (no or no valid answer to command 37)");
  }
  // A pipe gets the fixed full columns; a terminal columns as wide as their contents, without the optional
  // ones while the line would not fit.
  std::vector<std::size_t> widths(cols.size());
  std::vector<bool> shown(cols.size(), true);
  for (std::size_t c = 0; c < cols.size(); ++c) {
    // The fixed width stays for a pipe; on a terminal it is replaced below by the widest cell or
    // short heading plus two blanks, so an IDX column with one-digit cells becomes 3 + 2 = 5 wide.
    widths[c] = cols[c].Full;
    if (!fit) continue;
    std::size_t w = std::string(cols[c].Short).size();
    for (const std::string& cell : cols[c].Cells) w = std::max(w, DisplayWidth(cell));
    widths[c] = c + 1 == cols.size() ? 0 : w + 2;
  }
  // Adds up the columns still shown, with a flat 10 for the last one, whose real width is left
  // open. It must be called again after a column is hidden.
  auto total = [&] {
    std::size_t t = 0;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (shown[c]) t += c + 1 == cols.size() ? 10 : widths[c];
    }
    return t;
  };
  // Goes from right to left, so the hardware column is dropped first and the description only if
  // the line is still too wide. With a total of 90 at width 80, losing a 12-column hardware column
  // gives 78 and the description stays.
  for (std::size_t c = cols.size(); fit && c-- > 0 && total() >= width;) {
    if (cols[c].Optional) shown[c] = false;
  }
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (shown[c]) out << (c + 1 == cols.size() ? std::string(fit ? cols[c].Short : cols[c].Header) : Pad(fit ? cols[c].Short : cols[c].Header, widths[c]));
  }
  out << '\n';
  for (std::size_t k = 0; k < devices.size(); ++k) {
    std::string line;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (!shown[c]) continue;
      // A device that did not answer has nothing more to show than why, from the serial number on.
      if (!unidentified[k].empty() && c == 4) {
        // The short reason is taken when the full one would reach the terminal's width after the
        // cells already in the line. Leaving the loop then skips the cells that are empty for such
        // a device.
        const std::string why = fit && DisplayWidth(line) + unidentified[k].size() >= width
                                    ? std::string("not identified (command 37)")
                                    : unidentified[k];
        line += why;
        break;
      }
      // The added blank keeps a value as long as its fixed column apart from the next one. The
      // last cell is not padded, so lines carry no trailing blanks from it.
      line += c + 1 == cols.size() ? cols[c].Cells[k] : Pad(cols[c].Cells[k] + " ", widths[c]);
    }
    out << line << '\n';
  }
  // Each device gets at most one note below the table: the one on its bootloader goes before the
  // one on an unfinished update, and that before the one on an unknown history.
  for (const auto& d : devices) {
    if (const std::string note = BootloaderNote(d, carried); !note.empty()) {
      WriteWrapped(out, note + ".", width, "", "  ");
    } else if (d.Unfinished) {
      WriteWrapped(out, UnfinishedNote(d, carried.Version) + ".", width, "", "  ");
    } else if (const std::string unknown = HistoryUnknownNote(d, carried); !unknown.empty()) {
      WriteWrapped(out, unknown + ".", width, "", "  ");
    }
  }
  WriteNoAccess(out, noAccess, width);
}

void WriteSteps(std::ostream& out, const std::vector<std::string>& steps, std::size_t width) {
  if (steps.empty()) return;
  out << "Next steps:\n";
  for (const std::string& s : steps) WriteWrapped(out, s, width, "  - ", "    ");
}

void WriteFirmwareText(std::ostream& out, const TFirmwareInfo& info) {
  out << "Program version   " << kProgramVersion << "\n"
      << "Firmware version  " << AsciiText(DisplayVersion(info.Version)) << "\n"
      << "Built for         " << VariantName(info.IsMobile) << "\n";
  for (const auto& img : info.Images) {
    out << "\n" << img.Resource << " (" << img.Controller << " controller)\n";
    // An unreadable image is reported in place and the loop goes on, so the other images are still
    // described.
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

void WriteHistoryLine(std::ostream& out, const THistoryEntry& e, std::size_t width) {
  // A terminal narrower than the whole line loses the front end and the USB serial number, and gets the
  // reason of a failure on lines of its own below.
  constexpr std::size_t kFullLine = 100;
  // Width 0 counts as wide: a pipe gets the whole line, as does a terminal of 100 columns, while
  // one of 80 gets the short form.
  const bool narrow = width > 0 && width < kFullLine;
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.1f s", e.DurationSeconds);
  // An attempt without a version afterwards shows "?" in its place.
  const std::string versions =
      e.VersionBefore + (narrow ? "->" : " -> ") + (e.VersionAfter.empty() ? std::string("?") : e.VersionAfter);
  std::string line = e.Time + "  ";
  // The short form saves 20 columns in all: 7 here, 11 for the USB serial number and 2 around the
  // arrow.
  if (!narrow) line += Pad(e.FrontEnd, 7);
  line += Pad(e.Kind, 7) + Pad(e.DeviceSerial, 9);
  if (!narrow) line += Pad(e.UsbSerial, 11);
  line += versions + "  " + Pad(e.Outcome, 8) + dur;
  // A started attempt has only its detail to tell, a successful one nothing. For any other outcome
  // the text holds at least ": " and is therefore never empty.
  const std::string reason = e.Outcome == "started"   ? e.Detail
                             : e.Outcome != "success" ? e.FailedStep + ": " + e.Detail
                                                      : std::string();
  if (reason.empty()) {
    out << line << '\n';
  } else if (!narrow) {
    out << line << "  " << reason << '\n';
  } else {
    out << line << '\n';
    WriteWrapped(out, reason, width, "    ", "    ");
  }
}

void WriteHistoryText(std::ostream& out, const std::vector<THistoryEntry>& entries, std::size_t width) {
  for (const auto& e : entries) WriteHistoryLine(out, e, width);
}

void WriteResultsText(std::ostream& out, const std::vector<TDeviceResult>& results) {
  for (const auto& r : results) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", r.Seconds);
    // A name as long as the column ("USB QT000001") still keeps a blank before the outcome; a message that
    // begins with the outcome says it already ("interrupted before ..."): not twice.
    const bool saysOutcome = !r.Outcome.empty() && r.Message.rfind(r.Outcome, 0) == 0;
    // When the message opens with the outcome, the padded outcome column is dropped as a whole, so
    // the message moves up to the name.
    out << Pad(DeviceName(r.Device) + " ", 10) << (saysOutcome ? "" : Pad(r.Outcome, 12)) << r.Message;
    // The duration is written only for a device whose job ran.
    if (r.Ran) out << "  (" << dur << ")";
    out << '\n';
  }
}

void WritePlanText(std::ostream& out, const std::vector<TDeviceResult>& results, const TCarried& carried,
                   std::size_t width) {
  // Only an unidentified device in a bootloader makes the heading mention reads, so that it claims
  // no more than was done.
  const bool reads = std::any_of(results.begin(), results.end(), [](const TDeviceResult& r) {
    return !r.Device.Identified && r.Device.Bootloader != TBootloader::None;
  });
  out << "Dry run: nothing was sent to the devices but identification"
      << (reads ? " and, to a device in a bootloader, reads" : "") << ".\n";
  for (const auto& r : results) {
    const std::string now = r.Device.Identified ? ShownVersion(r.Device.Data.Sw) : std::string("?");
    // The length of this text is also the indent of the wrapped lines. With both parts within
    // their columns it is 10 + 16 = 26, which at width 80 leaves 53 columns for the plan.
    const std::string head = Pad(DeviceName(r.Device) + " ", 10) + Pad(now + " -> " + CarriedVersionText(carried), 16);
    // On a terminal the plan or the reason goes on below the device, within the width.
    WriteWrapped(out, r.Outcome + ": " + r.Message, width, head, std::string(head.size(), ' '));
  }
}

void WriteReadResultsText(std::ostream& out, const std::vector<TReadJobResult>& results) {
  for (const auto& r : results) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", r.Seconds);
    out << Pad(DeviceName(r.Device) + " ", 10) << Pad(r.Outcome + " ", 12) << r.Message;
    if (r.Ran) out << "  (" << dur << ")";
    out << '\n';
    // The main controller comes first, then the auxiliary one.
    for (const bool aux : {false, true}) {
      const TControllerReadout& c = aux ? r.Read.Aux : r.Read.Main;
      // An empty digest marks a controller with no complete readout, so its range is not shown
      // either.
      if (c.Sha256.empty()) continue;
      // The ten blanks line up with the name column above. A range such as "0x00000..0x1F000" has
      // 16 characters, which leaves two blanks in its column of 18.
      out << "          " << Pad(aux ? "auxiliary controller" : "main controller", 22)
          << Pad(HexAddress(c.First) + ".." + HexAddress(c.Last), 18) << "SHA-256 " << c.Sha256 << '\n';
    }
    for (const auto& f : r.Files) out << "          wrote " << f << '\n';
  }
}

}  // namespace quentaris::cli
