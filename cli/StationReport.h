// The station's session report: one row per device attempt, rewritten whole and atomically on every change.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// CSV or JSON by the file name's ending. Each write goes to a temporary file beside the report, is flushed to
// the disk and renamed over it, so the report on disk is always a whole one: a crash loses nothing written.
class TStationReport {
 public:
  TStationReport(std::string path, TCarried carried, std::string started);

  // time: when the device's attempt began (UTC).
  void Add(const TDeviceResult& r, const std::string& time);
  // False (error set) when the file could not be written.
  bool Write(const std::map<std::string, int>& counts, std::string& error) const;

  // The CSV columns, in order.
  static const std::vector<std::string>& Columns();

 private:
  [[nodiscard]] std::string Text(const std::map<std::string, int>& counts) const;

  std::string m_Path;
  TCarried m_Carried;
  std::string m_Started;
  std::vector<nlohmann::json> m_Rows;
};

// A CSV field: quoted when it holds a comma, a quote or a line break; null is an empty field.
std::string CsvField(const nlohmann::json& value);

}  // namespace quentaris::cli
