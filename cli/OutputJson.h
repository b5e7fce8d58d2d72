// The JSON documents of the command line: devices, update results, history entries, carried images, errors.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "CliCommon.h"
#include "FirmwareInfo.h"
#include "History.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// Device texts are not necessarily UTF-8; a JSON document must stay valid whatever a device reports.
std::string Dump(const nlohmann::json& j, bool pretty);

nlohmann::json ErrorJson(int code, const std::string& message);
nlohmann::json DeviceJson(const TListedDevice& d, const std::u16string& carried);
// A device this user may not open: what is known of it.
nlohmann::json NoAccessJson(const TListedDevice& d);
nlohmann::json ResultJson(const TDeviceResult& r, const TCarried& carried);
// The line's own form is the documented one.
nlohmann::json HistoryJson(const THistoryEntry& e);
nlohmann::json FirmwareJson(const TFirmwareInfo& info);

}  // namespace quentaris::cli
