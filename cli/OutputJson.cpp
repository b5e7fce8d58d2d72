// The JSON documents of the command line: devices, update, verify and read results, history entries, carried
// images, read-back information, errors.
#include "OutputJson.h"

#include <cmath>
#include <cstdio>

#include "DevUtils.h"
#include "ProgramVersion.h"
#include "ReadBackFiles.h"

namespace quentaris::cli {

using nlohmann::json;

// An indent of -1 puts the document on one line. The replace handler puts U+FFFD in place of bytes
// that are not UTF-8, where the library's default would throw.
std::string Dump(const json& j, bool pretty) {
  return j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Durations in whole milliseconds; the seconds field keeps its name for the scripts that read it, at that
// precision.
long long Millis(double seconds) { return std::llround(seconds * 1000); }
// Goes through Millis so that both duration fields tell the same value: 1.2346 s gives 1235 ms and
// 1.235 s.
double SecondsToMillis(double seconds) { return static_cast<double>(Millis(seconds)) / 1000; }

}  // namespace

namespace {

// Whether the device is left half-updated: false once this run updated it, true when this run touched its
// main controller and failed; else as before the run: held in a bootloader or unfinished by the history, and
// unknown (null) when the history could not be read.
json UnfinishedJson(const TDeviceResult& r) {
  // Success is tested first, because a run that succeeded may also have touched the main
  // controller, and the listing taken before it may still call the device unfinished.
  if (r.Ran && r.Update.Ok) return false;
  if (r.Ran && r.Update.MainTouched) return true;
  // A positive sign comes before the unknown history: a device held in a bootloader is unfinished
  // whether or not the history could be read.
  if (r.Device.Unfinished || (!r.Device.Identified && r.Device.Bootloader != TBootloader::None)) return true;
  if (!r.Device.HistoryUnknown.empty()) return nullptr;
  return false;
}

}  // namespace

json ErrorJson(int code, const std::string& message) {
  return json{{"error", {{"exit_code", code}, {"message", message}}}};
}

// Both branches below set the same keys, so a script can read any of them without first testing
// "identified"; what an unidentified device cannot tell is null.
json DeviceJson(const TListedDevice& d, const std::u16string& carried) {
  json j = {{"index", d.Data.Idx},
            {"usb_serial", d.Data.SN},
            {"description", d.Data.Name},
            {"usb_port", d.Entry.PortPath.empty() ? json(nullptr) : json(d.Entry.PortPath)},
            {"identified", d.Identified}};
  if (d.Identified) {
    j["device_serial"] = d.Data.SNS;
    j["variant"] = VariantName(d.Data.IsMobile);
    j["hardware_version"] = d.Data.Hw;
    j["software_version"] = ShownVersion(d.Data.Sw);
    // An identified device may still not have reported its battery; null keeps that apart from a
    // real 0 percent.
    j["battery_percent"] = d.BatteryReported ? json(d.Data.Battery) : json(nullptr);
  } else {
    j["device_serial"] = nullptr;
    // A device in a bootloader is known by its description alone.
    const std::optional<bool> variant = d.Bootloader != TBootloader::None ? VariantOfDescription(d.Data.Name)
                                                                           : std::nullopt;
    // The test asks whether the optional holds a value, not whether that value is true: a variant
    // known to be false still gets its name.
    j["variant"] = variant ? json(VariantName(*variant)) : json(nullptr);
    j["hardware_version"] = nullptr;
    j["software_version"] = nullptr;
    j["battery_percent"] = nullptr;
  }
  j["firmware_status"] = FirmwareStatusText(d, carried);
  j["bootloader"] = d.Bootloader == TBootloader::Main  ? json("main")
                    : d.Bootloader == TBootloader::Aux ? json("auxiliary")
                                                       : json(nullptr);
  if (d.Unfinished) {
    j["unfinished_update"] = {{"time", d.Unfinished->Time},
                              {"front_end", d.Unfinished->FrontEnd},
                              {"failed_step", d.Unfinished->FailedStep},
                              {"detail", d.Unfinished->Detail}};
  } else {
    j["unfinished_update"] = nullptr;
  }
  // Why unfinished_update is not known (null too then): the history could not be read.
  j["history_error"] = d.HistoryUnknown.empty() ? json(nullptr) : json(d.HistoryUnknown);
  return j;
}

// Describes a device from its bus entry rather than from an identification, so the USB ids and the
// place on the bus carry most of what can be told.
json NoAccessJson(const TListedDevice& d) {
  // Four digits with leading zeros, as USB ids are usually written: 0x403 becomes "0403". With the
  // terminator that takes five of the eight characters.
  char ids[2][8];
  std::snprintf(ids[0], sizeof ids[0], "%04x", static_cast<unsigned>(d.Entry.VendorId));
  std::snprintf(ids[1], sizeof ids[1], "%04x", static_cast<unsigned>(d.Entry.ProductId));
  const auto textOrNull = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  // The status decides whether description and serial number are known. When they are, an empty
  // text stays an empty string, while an empty port path or node becomes null.
  const bool known = d.Entry.Status == FT_OK;
  return json{{"index", d.Data.Idx},
              {"vendor_id", ids[0]},
              {"product_id", ids[1]},
              {"usb_port", textOrNull(d.Entry.PortPath)},
              {"node", textOrNull(d.Entry.Node)},
              {"description", known ? json(d.Entry.Description) : json(nullptr)},
              {"usb_serial", known ? json(d.Entry.Serial) : json(nullptr)}};
}

// Joins two sources: r.Device, the device as it was listed before the run, and r.Update, what the
// run learned. Fields from r.Update are guarded by Ran or by a flag of the update itself, so that
// default values do not pass for results.
json ResultJson(const TDeviceResult& r, const TCarried& carried) {
  json j = {{"index", r.Device.Data.Idx},
            {"usb_serial", r.Device.Data.SN},
            {"usb_port", r.Device.Entry.PortPath.empty() ? json(nullptr) : json(r.Device.Entry.PortPath)},
            {"description", r.Device.Data.Name},
            {"no_access", r.Device.NoAccess},
            // A device found in a bootloader tells its serial number after its restart; its description
            // named its variant.
            {"device_serial", r.Device.Identified            ? json(r.Device.Data.SNS)
                              : !r.Update.Identified.SNS.empty() ? json(r.Update.Identified.SNS)
                                                                 : json(nullptr)},
            {"variant", (r.Device.Identified || (r.Device.Bootloader != TBootloader::None &&
                                                  VariantOfDescription(r.Device.Data.Name).has_value()))
                            ? json(VariantName(r.Device.Data.IsMobile))
                            : json(nullptr)},
            {"version_before", r.Device.Identified ? json(ShownVersion(r.Device.Data.Sw)) : json(nullptr)},
            {"version_after", r.Update.BackAfterAux ? json(ShownVersion(r.Update.SwAfter)) : json(nullptr)},
            {"carried_version", CarriedVersionText(carried)},
            {"outcome", r.Outcome},
            {"exit_code", r.Exit},
            // A plan that would update has no failed step.
            {"failed_step", (r.Ran || r.Outcome == "interrupted") && r.Outcome != "would-update"
                                ? json(StepName(r.Update.FailedStep))
                                : json(nullptr)},
            {"result_code", r.Ran ? json(r.Update.Code) : json(nullptr)},
            {"message", r.Message},
            // Whether the device is left half-updated: by this run when it ran; else the history says, and
            // when it could not be read nobody knows.
            {"unfinished", UnfinishedJson(r)},
            {"history_error", r.Device.HistoryUnknown.empty() ? json(nullptr) : json(r.Device.HistoryUnknown)},
            {"duration_ms", Millis(r.Seconds)},
            {"duration_s", SecondsToMillis(r.Seconds)}};
  // Every field is always there; what is not known is null.
  j["failure_address"] =
      r.Ran && r.Update.Failure.Address >= 0 ? json(r.Update.Failure.Address) : json(nullptr);
  // Zero is a possible value, so a negative number is what stands for "none" here, as for the
  // address above.
  j["failure_command"] =
      r.Ran && r.Update.Failure.Command >= 0 ? json(r.Update.Failure.Command) : json(nullptr);
  // The reading taken during the run goes before the one from the listing, being the newer; null
  // is left when neither exists.
  j["battery_percent"] = r.Ran && r.Update.Battery  ? json(r.Update.Identified.Battery)
                         : r.Device.BatteryReported ? json(r.Device.Data.Battery)
                                                    : json(nullptr);
  return j;
}

// Parsing the history line itself keeps the document's fields the same as those of the line. With
// exceptions switched off, a text that does not parse gives a discarded value instead of throwing
// out of the writer.
json HistoryJson(const THistoryEntry& e) { return json::parse(HistoryLine(e), nullptr, false); }

// The document's keys in the order Dump writes them (an object's keys sorted): "entries", "path",
// "skipped_lines". Each value is indented as deep as it stands; a dumped string holds no line break of its own,
// so indenting its lines is indenting the value.
THistoryJsonWriter::THistoryJsonWriter(std::ostream& out) : m_Out(out) { m_Out << "{\n  \"entries\": ["; }

// Call this before Path, which closes the array the entries go into.
void THistoryJsonWriter::Entry(const THistoryEntry& e) {
  // The separator goes before an entry rather than after it, as the writer cannot know whether
  // another will follow.
  m_Out << (m_Empty ? "\n    " : ",\n    ");
  m_Empty = false;
  const std::string text = Dump(HistoryJson(e), true);
  std::size_t from = 0;
  // Each line is copied with its line break and then four spaces are added for the next one, so a
  // field that Dump indents by two stands at six. The first line already got its spaces from the
  // separator above.
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
    m_Out.write(text.data() + from, static_cast<std::streamsize>(lf + 1 - from));
    m_Out << "    ";
    from = lf + 1;
  }
  // The last line has no line break after it, so the loop leaves it to this write; a text of a
  // single line comes here whole.
  m_Out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

// Call it once, between the entries and the skipped lines. An array without elements is closed on
// the same line, as "[]", which is how the library's indented dump writes an empty one.
void THistoryJsonWriter::Path(const std::string& path) {
  m_Out << (m_Empty ? "]" : "\n  ]") << ",\n  \"path\": " << Dump(json(path), true) << ",\n  \"skipped_lines\": [";
  // The flag now serves the second array; left at false by the entries, it would put a comma
  // before the first line number.
  m_Empty = true;
}

void THistoryJsonWriter::SkippedLine(int line) {
  // The numbers go straight to the stream, since an integer needs no quoting or indenting of its
  // own.
  m_Out << (m_Empty ? "\n    " : ",\n    ") << line;
  m_Empty = false;
}

// Needs Path before it, which opened the array closed here; without that call the document would
// lack two of its keys.
void THistoryJsonWriter::End() { m_Out << (m_Empty ? "]" : "\n  ]") << "\n}\n"; }

json FirmwareJson(const TFirmwareInfo& info) {
  // Made an array explicitly: a default json value is null, and a list without images has to come
  // out as [].
  json images = json::array();
  for (const auto& img : info.Images) {
    images.push_back({{"resource", img.Resource},
                      {"controller", img.Controller},
                      {"readable", img.Loaded},
                      {"first_address", img.First},
                      {"last_address", img.Last},
                      {"size", img.Size},
                      {"hex_size", img.HexSize},
                      {"hex_sha256", img.HexSha256},
                      {"programmed_sha256", img.ProgrammedSha256}});
  }
  return json{{"program_version", kProgramVersion},
              {"firmware_version", AsciiText(DisplayVersion(info.Version))},
              {"variant", VariantName(info.IsMobile)},
              {"images", images}};
}

namespace {

// The value is converted before the call whether or not it is used, so what the callers pass must
// be computable in both cases.
json NullOr(bool present, const json& value) { return present ? value : json(nullptr); }

json ControllerJson(const TControllerReadout& c, bool compare) {
  // A range is told when reading began and the range is not reversed. Both ends are included, so
  // first 0 and last 255 give a size of 256.
  const bool reached = c.Result != TReadResult::NotRead && c.Last >= c.First;
  // The hash tells whether there is a whole image to speak of: while it is empty the field is
  // null, even if a range is given.
  const bool complete = !c.Sha256.empty();
  // Failure command and address are given for a failed read alone, so numbers left in the readout
  // do not appear beside another result.
  const bool failed = c.Result == TReadResult::ReadFailed;
  json j = {{"result", ReadResultName(c.Result)},
            {"first_address", NullOr(reached, c.First)},
            {"last_address", NullOr(reached, c.Last)},
            {"size", NullOr(reached, c.Last - c.First + 1)},
            {"sha256", NullOr(complete, c.Sha256)},
            {"failure_command", NullOr(failed && c.Failure.Command >= 0, c.Failure.Command)},
            {"failure_address", NullOr(failed && c.Failure.Address >= 0, c.Failure.Address)},
            {"result_code", c.Code}};
  // These keys are left out altogether, not set to null, when nothing was compared. The first
  // difference has a value only when the result is Differs, whereas the count is given as it
  // stands.
  if (compare) {
    j["carried_sha256"] = NullOr(!c.CarriedSha256.empty(), c.CarriedSha256);
    j["first_difference"] = NullOr(c.Result == TReadResult::Differs, c.FirstDifference);
    j["differing_bytes"] = c.Differences;
  }
  return j;
}

}  // namespace

// compare selects the form: true adds the comparison to both controllers, false adds the list of
// files instead.
json ReadResultJson(const TReadJobResult& r, const TCarried& carried, bool compare) {
  const TListedDevice& d = r.Device;
  const TUpdateOutcome& s = r.Read.Steps;
  json j = {{"index", d.Data.Idx},
            {"usb_serial", d.Data.SN},
            {"usb_port", NullOr(!d.Entry.PortPath.empty(), d.Entry.PortPath)},
            {"description", d.Data.Name},
            {"no_access", d.NoAccess},
            {"device_serial", NullOr(d.Identified, d.Data.SNS)},
            {"variant", NullOr(d.Identified, VariantName(d.Data.IsMobile))},
            {"software_version", NullOr(d.Identified, ShownVersion(d.Data.Sw))},
            {"carried_version", CarriedVersionText(carried)},
            {"outcome", r.Outcome},
            {"exit_code", r.Exit},
            {"failed_step", NullOr(r.Ran || r.Outcome == "interrupted", StepName(s.FailedStep))},
            {"result_code", s.Code},
            {"message", r.Message},
            {"duration_ms", Millis(r.Seconds)},
            {"duration_s", SecondsToMillis(r.Seconds)},
            {"main", ControllerJson(r.Read.Main, compare)},
            {"auxiliary", ControllerJson(r.Read.Aux, compare)}};
  // The key is missing, not null, when the run did not read the battery.
  if (r.Ran && s.Battery) j["battery_percent"] = s.Identified.Battery;
  // A null here means that no file was recorded for this read.
  if (!compare) {
    j["files"] = r.Files.empty() ? json(nullptr) : json(r.Files);
  }
  return j;
}

json ReadInfoJson(const TReadJobResult& r, const TCarried& carried, const std::string& mainHexName,
                  const std::string& auxHexName) {
  // Serial number, variant, versions and battery come from the identification made during the
  // read; the USB serial number and the description come from the listing.
  const TUpdateOutcome& s = r.Read.Steps;
  const TDeviceData& id = s.Identified;
  // Has no null cases, unlike ControllerJson, so both readouts must hold a valid range and hash
  // when this is called. hexBase is what turns an address of the controller into its address in
  // the HEX file; the auxiliary one is not shifted.
  auto controller = [](const TControllerReadout& c, const std::string& file, uint32_t hexBase) {
    return json{{"file", file},
                {"first_address", c.First},
                {"last_address", c.Last},
                {"size", c.Last - c.First + 1},
                {"hex_first_address", hexBase + static_cast<uint32_t>(c.First)},
                {"sha256", c.Sha256}};
  };
  return json{{"device_serial", id.SNS},
              {"usb_serial", r.Device.Data.SN},
              {"description", r.Device.Data.Name},
              {"variant", VariantName(id.IsMobile)},
              {"hardware_version", id.Hw},
              {"software_version", ShownVersion(id.Sw)},
              {"battery_percent", NullOr(s.Battery, id.Battery)},
              {"time", UtcTimeText(r.Clock.Wall)},
              {"program_version", kProgramVersion},
              {"carried_version", CarriedVersionText(carried)},
              {"main", controller(r.Read.Main, mainHexName, kMainHexBase)},
              {"auxiliary", controller(r.Read.Aux, auxHexName, 0)}};
}

}  // namespace quentaris::cli
