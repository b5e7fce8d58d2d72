// The JSON documents of the command line: devices, update results, history entries, carried images, errors.
#include "OutputJson.h"

#include <cstdio>

#include "DevUtils.h"
#include "ProgramVersion.h"

namespace quentaris::cli {

using nlohmann::json;

std::string Dump(const json& j, bool pretty) {
  return j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

json ErrorJson(int code, const std::string& message) {
  return json{{"error", {{"exit_code", code}, {"message", message}}}};
}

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
    j["battery_percent"] = d.BatteryReported ? json(d.Data.Battery) : json(nullptr);
  } else {
    j["device_serial"] = nullptr;
    j["variant"] = nullptr;
    j["hardware_version"] = nullptr;
    j["software_version"] = nullptr;
    j["battery_percent"] = nullptr;
  }
  j["firmware_status"] = FirmwareStatusText(d, carried);
  if (d.Unfinished) {
    j["unfinished_update"] = {{"time", d.Unfinished->Time},
                              {"front_end", d.Unfinished->FrontEnd},
                              {"failed_step", d.Unfinished->FailedStep},
                              {"detail", d.Unfinished->Detail}};
  } else {
    j["unfinished_update"] = nullptr;
  }
  return j;
}

json NoAccessJson(const TListedDevice& d) {
  char ids[2][8];
  std::snprintf(ids[0], sizeof ids[0], "%04x", static_cast<unsigned>(d.Entry.VendorId));
  std::snprintf(ids[1], sizeof ids[1], "%04x", static_cast<unsigned>(d.Entry.ProductId));
  const auto textOrNull = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  const bool known = d.Entry.Status == FT_OK;
  return json{{"index", d.Data.Idx},
              {"vendor_id", ids[0]},
              {"product_id", ids[1]},
              {"usb_port", textOrNull(d.Entry.PortPath)},
              {"node", textOrNull(d.Entry.Node)},
              {"description", known ? json(d.Entry.Description) : json(nullptr)},
              {"usb_serial", known ? json(d.Entry.Serial) : json(nullptr)}};
}

json ResultJson(const TDeviceResult& r, const TCarried& carried) {
  json j = {{"index", r.Device.Data.Idx},
            {"usb_serial", r.Device.Data.SN},
            {"description", r.Device.Data.Name},
            {"no_access", r.Device.NoAccess},
            {"device_serial", r.Device.Identified ? json(r.Device.Data.SNS) : json(nullptr)},
            {"variant", r.Device.Identified ? json(VariantName(r.Device.Data.IsMobile)) : json(nullptr)},
            {"version_before", r.Device.Identified ? json(ShownVersion(r.Device.Data.Sw)) : json(nullptr)},
            {"version_after", r.Update.BackAfterAux ? json(ShownVersion(r.Update.SwAfter)) : json(nullptr)},
            {"carried_version", CarriedVersionText(carried)},
            {"outcome", r.Outcome},
            {"exit_code", r.Exit},
            {"failed_step", r.Ran || r.Outcome == "interrupted" ? json(StepName(r.Update.FailedStep)) : json(nullptr)},
            {"result_code", r.Update.Code},
            {"message", r.Message},
            {"unfinished", r.Ran && !r.Update.Ok && r.Update.MainTouched},
            {"duration_s", r.Seconds}};
  if (r.Ran && r.Update.Failure.Address >= 0) j["failure_address"] = r.Update.Failure.Address;
  if (r.Ran && r.Update.Failure.Command >= 0) j["failure_command"] = r.Update.Failure.Command;
  if (r.Ran && r.Update.Battery) j["battery_percent"] = r.Update.Identified.Battery;
  return j;
}

json HistoryJson(const THistoryEntry& e) { return json::parse(HistoryLine(e), nullptr, false); }

json FirmwareJson(const TFirmwareInfo& info) {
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

}  // namespace quentaris::cli
