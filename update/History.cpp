// The update history's records, their JSON lines and where the history lives.
#include "History.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "DevUtils.h"

namespace quentaris {

namespace {

std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string VariantText(bool isMobile) { return isMobile ? "TQ" : "TQ-650"; }

// For records without main_touched: every step from programming the main controller on had reached it,
// except a programming step refused at the open (result codes 1 and 2: no command was sent). Such a record
// of a stop does not say at which safe point it stopped; it counts as touched, as the worse case.
bool TouchedByStep(const THistoryEntry& e) {
  if (e.Outcome == "success") return true;
  // A check reads and restarts the controllers but leaves their firmware as it was.
  if (e.Kind != "update") return false;
  static const char* const kTouched[] = {"verify-main", "wait-restart", "probe-aux",     "load-aux-image",
                                         "program-aux", "verify-aux",   "version-after", "interrupted"};
  for (const char* step : kTouched) {
    if (e.FailedStep == step) return true;
  }
  return e.FailedStep == "program-main" && e.ResultCode != 1 && e.ResultCode != 2;
}

}  // namespace

std::string AsciiText(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

THistoryEntry MakeHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                               const TUpdateOutcome& outcome, const std::u16string& carriedVersion,
                               const THistoryClock& clock) {
  THistoryEntry e;
  e.Time = UtcText(clock.Wall);
  e.FrontEnd = frontEnd;
  const bool identified = !outcome.Identified.SNS.empty();
  const TDeviceData* shown = request.Chosen ? &*request.Chosen : nullptr;
  const TDeviceData& rec = identified || shown == nullptr ? outcome.Identified : *shown;
  e.DeviceSerial = rec.SNS;
  e.UsbSerial = shown != nullptr ? shown->SN : rec.SN;
  e.Description = shown != nullptr ? shown->Name : rec.Name;
  e.Variant = identified || shown != nullptr ? VariantText(rec.IsMobile) : "";
  e.VersionBefore = AsciiText(DisplayVersion(Widen(rec.Sw)));
  if (outcome.BackAfterAux) e.VersionAfter = AsciiText(DisplayVersion(Widen(outcome.SwAfter)));
  e.CarriedVersion = AsciiText(DisplayVersion(carriedVersion));
  e.Outcome = outcome.Ok ? "success" : "failure";
  e.FailedStep = StepName(outcome.FailedStep);
  e.ResultCode = outcome.Code;
  e.Detail = DescribeFailure(outcome);
  e.DurationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clock.Start).count();
  e.MainTouched = outcome.MainTouched;
  return e;
}

std::string UtcTimeText(std::chrono::system_clock::time_point t) { return UtcText(t); }

bool MakePrivateFolder(const std::string& path, std::string& error) {
  const std::filesystem::path folder(path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot create the folder " + folder.string();
    return false;
  }
  if (st.st_uid == geteuid() && (st.st_mode & 0077) != 0) chmod(folder.c_str(), 0700);
  return true;
}


THistoryEntry MakeVerifyHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                                     const TReadOutcome& outcome, const std::u16string& carriedVersion,
                                     const THistoryClock& clock) {
  THistoryEntry e = MakeHistoryEntry(frontEnd, request, outcome.Steps, carriedVersion, clock);
  e.Kind = "verify";
  // Nothing was installed: the version after is the one the device reported when it answered again.
  e.VersionAfter = outcome.Steps.BackAfterAux ? AsciiText(DisplayVersion(Widen(outcome.Steps.SwAfter))) : "";
  e.Detail = DescribeReadOutcome(outcome);
  e.MainResult = ReadResultName(outcome.Main.Result);
  e.AuxResult = ReadResultName(outcome.Aux.Result);
  e.MainSha256 = outcome.Main.Sha256;
  e.AuxSha256 = outcome.Aux.Sha256;
  // A device that reports the carried version is listed as up to date; a controller that differs all the same
  // is what an update cut off leaves (an erased auxiliary controller, a main one half written).
  const bool differs = outcome.Main.Result == TReadResult::Differs || outcome.Aux.Result == TReadResult::Differs;
  e.FoundUnfinished = differs && !e.CarriedVersion.empty() && e.VersionBefore == e.CarriedVersion;
  return e;
}

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  // Relative values are to be ignored, as the base-directory rules say.
  if (state != nullptr && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    base = std::filesystem::path(home) / ".local" / "state";
  }
  return (base / "quentaris").string();
}

std::string SimulatedStateFolder() {
  const std::string folder = StateFolder();
  return folder.empty() ? folder : folder + "/simulated";
}

std::string HistoryPath(bool simulated) {
  const std::string folder = simulated ? SimulatedStateFolder() : StateFolder();
  return folder.empty() ? folder : folder + "/history.sqlite3";
}

std::string HistoryLine(const THistoryEntry& e) {
  // An unknown value is null, as in the command line's JSON documents; the reader takes null and "" alike.
  auto known = [](const std::string& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  nlohmann::json j = {
      {"kind", e.Kind},
      {"time", e.Time},
      {"front_end", e.FrontEnd},
      {"device_serial", known(e.DeviceSerial)},
      {"usb_serial", known(e.UsbSerial)},
      {"description", known(e.Description)},
      {"variant", known(e.Variant)},
      {"version_before", known(e.VersionBefore)},
      {"version_after", known(e.VersionAfter)},
      {"carried_version", e.CarriedVersion},
      {"outcome", e.Outcome},
      {"failed_step", e.FailedStep},
      {"result_code", e.ResultCode},
      {"detail", e.Detail},
      {"duration_s", e.DurationSeconds},
      {"main_touched", e.MainTouched},
  };
  if (e.Kind == "verify") {
    j["main_result"] = e.MainResult;
    j["aux_result"] = e.AuxResult;
    j["main_sha256"] = known(e.MainSha256);
    j["aux_sha256"] = known(e.AuxSha256);
    j["found_unfinished"] = e.FoundUnfinished;
  }
  // Device texts are not necessarily UTF-8; replace what is not rather than fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ParseHistoryLine(const std::string& line, THistoryEntry& e, std::string& error) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return false;
  }
  auto text = [&](const char* key, std::string& into) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("time", e.Time) || !text("outcome", e.Outcome)) {
    error = "no time or outcome";
    return false;
  }
  if (!text("kind", e.Kind)) e.Kind = "update";
  text("front_end", e.FrontEnd);
  text("device_serial", e.DeviceSerial);
  text("usb_serial", e.UsbSerial);
  text("description", e.Description);
  text("variant", e.Variant);
  text("version_before", e.VersionBefore);
  text("version_after", e.VersionAfter);
  text("carried_version", e.CarriedVersion);
  text("failed_step", e.FailedStep);
  text("detail", e.Detail);
  text("main_result", e.MainResult);
  text("aux_result", e.AuxResult);
  text("main_sha256", e.MainSha256);
  text("aux_sha256", e.AuxSha256);
  if (const auto it = j.find("result_code"); it != j.end() && it->is_number_integer()) {
    // No step gives a code beyond int; one that does comes from elsewhere. Wrapped around it could read as 1 or
    // 2, which clears main_touched below; held at the end of the range it stays a code no step gives, and the
    // record is kept, since dropping it could hide an unfinished device.
    constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<int>::min());
    constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<int>::max());
    if (it->is_number_unsigned()) {
      e.ResultCode = static_cast<int>(std::min(it->get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
    } else {
      e.ResultCode = static_cast<int>(std::clamp(it->get<std::int64_t>(), kMin, kMax));
    }
  }
  if (const auto it = j.find("duration_s"); it != j.end() && it->is_number()) {
    e.DurationSeconds = it->get<double>();
  }
  if (const auto it = j.find("found_unfinished"); e.Kind == "verify" && it != j.end() && it->is_boolean()) {
    e.FoundUnfinished = it->get<bool>();
  }
  if (const auto it = j.find("main_touched"); it != j.end() && it->is_boolean()) {
    e.MainTouched = it->get<bool>();
  } else {
    e.MainTouched = TouchedByStep(e);
  }
  return true;
}

std::optional<THistoryEntry> FindUnfinished(const std::vector<THistoryEntry>& entries,
                                            const std::string& deviceSerial, const std::string& usbSerial) {
  const auto newest = [&](bool bySerial) -> std::optional<THistoryEntry> {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->UsbSerial != usbSerial || (bySerial && it->DeviceSerial != deviceSerial)) continue;
      // A verify that succeeded found both controllers holding the carried firmware: finished as well.
      if (it->Outcome == "success") return std::nullopt;
      if (it->MainTouched || it->FoundUnfinished) return *it;
    }
    return std::nullopt;
  };
  if (!deviceSerial.empty()) {
    if (auto found = newest(true)) return found;
  }
  return newest(false);
}

std::vector<THistoryEntry> ReadHistory(std::istream& in,
                                       const std::function<void(int line, const std::string& why)>& skipped) {
  std::vector<THistoryEntry> entries;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    THistoryEntry e;
    std::string why;
    if (ParseHistoryLine(line, e, why)) {
      entries.push_back(std::move(e));
    } else if (skipped) {
      skipped(number, why);
    }
  }
  return entries;
}

}  // namespace quentaris
