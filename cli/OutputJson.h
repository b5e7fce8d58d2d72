// The JSON documents of the command line: devices, update, verify and read results, history entries, carried
// images, read-back information, errors.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "CliCommon.h"
#include "FirmwareInfo.h"
#include "History.h"
#include "ReadJobs.h"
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
// The history document, {"entries": [...], "path": ..., "skipped_lines": [...]}, written as it is read: the
// same text Dump(document, true) gives, without the document in memory. Entry for each attempt, then
// Path, SkippedLine for each line, End (which ends the line too).
class THistoryJsonWriter {
 public:
  explicit THistoryJsonWriter(std::ostream& out);
  void Entry(const THistoryEntry& e);
  void Path(const std::string& path);
  void SkippedLine(int line);
  void End();

 private:
  std::ostream& m_Out;
  bool m_Empty = true;  // nothing yet in the array being written
};
nlohmann::json FirmwareJson(const TFirmwareInfo& info);
// verify and read: the device, its outcome and each controller ("main", "auxiliary"); read adds its files.
nlohmann::json ReadResultJson(const TReadJobResult& r, const TCarried& carried, bool compare);
// The file that goes with the HEX files of a read: the device's identification, the time, the program and
// carried versions, and for each controller its file, range and SHA-256. hexNames are the two file names.
nlohmann::json ReadInfoJson(const TReadJobResult& r, const TCarried& carried, const std::string& mainHexName,
                            const std::string& auxHexName);

}  // namespace quentaris::cli
