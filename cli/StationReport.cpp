// Writing the station's report as CSV or JSON, atomically: temporary file, flush to disk, rename.
#include "StationReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "OutputJson.h"

namespace quentaris::cli {

using nlohmann::json;

namespace {

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const std::vector<std::string>& TStationReport::Columns() {
  static const std::vector<std::string> columns{
      "time",           "usb_serial",  "usb_port",    "description",     "device_serial", "variant",
      "version_before", "version_after", "carried_version", "outcome",       "exit_code",
      "failed_step",    "result_code",   "message",         "duration_s",    "battery_percent"};
  return columns;
}

std::string CsvField(const json& value) {
  if (value.is_null()) return "";
  std::string text = value.is_string() ? value.get<std::string>() : Dump(value, false);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

TStationReport::TStationReport(std::string path, TCarried carried, std::string started)
    : m_Path(std::move(path)), m_Carried(std::move(carried)), m_Started(std::move(started)) {}

void TStationReport::Add(const TDeviceResult& r, const std::string& time) {
  json row = ResultJson(r, m_Carried);
  row.erase("index");  // the driver's index says nothing once the device is gone
  row["time"] = time;
  m_Rows.push_back(std::move(row));
}

std::string TStationReport::Text(const std::map<std::string, int>& counts) const {
  if (m_Path.ends_with(".json")) {
    json c = json::object();
    for (const auto& [k, n] : counts) c[k] = n;
    return Dump(json{{"started", m_Started},
                     {"carried_version", CarriedVersionText(m_Carried)},
                     {"counts", c},
                     {"attempts", m_Rows}},
                true) +
           "\n";
  }
  std::string text;
  for (const std::string& c : Columns()) text += (text.empty() ? "" : ",") + c;
  text += "\n";
  for (const json& row : m_Rows) {
    std::string line;
    for (const std::string& c : Columns()) {
      line += (line.empty() ? "" : ",") + CsvField(row.contains(c) ? row.at(c) : json(nullptr));
    }
    text += line + "\n";
  }
  return text;
}

bool TStationReport::Write(const std::map<std::string, int>& counts, std::string& error) const {
  const std::filesystem::path path(m_Path);
  const std::filesystem::path temp = path.string() + ".tmp";
  const std::string text = Text(counts);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = temp.string() + ": " + std::strerror(errno);
    return false;
  }
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = path.string() + ": " + std::strerror(written && closed ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  std::string folder = path.parent_path().string();
  if (folder.empty()) folder = ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace quentaris::cli
