// The command-line updater's commands on the core: listing, carried firmware, parallel updates, history.
#include "CliApp.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "DevUtils.h"
#include "DeviceList.h"
#include "FirmwareInfo.h"
#include "HeadlessHost.h"
#include "History.h"
#include "LinkChoice.h"
#include "ProgramVersion.h"
#include "Progress.h"
#include "Resources.h"
#include "TraceBackend.h"

namespace quentaris::cli {

using nlohmann::json;

namespace {

// Device texts are not necessarily UTF-8; a JSON document must stay valid whatever a device reports.
std::string Dump(const json& j, bool pretty) {
  return j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::string ShownVersion(const std::string& sw) { return AsciiText(DisplayVersion(Widen(sw))); }

struct TCarried {
  std::u16string Version;
  bool IsMobile = true;
};

TCarried CarriedBuild() {
  TCarried c;
  std::vector<std::u16string> strings;
  ReadBuildStrings(strings);
  if (!strings.empty()) c.IsMobile = strings[0] == u"M";
  if (strings.size() > 1) c.Version = strings[1];
  return c;
}

std::string VersionText() {
  const TCarried c = CarriedBuild();
  return std::string("quentaris-cli ") + kProgramVersion + "\ncarried firmware " +
         AsciiText(DisplayVersion(c.Version)) + " for " + VariantName(c.IsMobile) + "\n";
}

// A failure that ends the command before any device is touched.
struct TFatal {
  int Code;
  std::string Message;
};

int Fail(const TCliOptions& o, TCliEnv& env, const TFatal& f) {
  if (o.Json) {
    *env.Out << Dump(json{{"error", {{"exit_code", f.Code}, {"message", f.Message}}}}, true) << '\n';
  }
  *env.Err << "quentaris-cli: " << f.Message << '\n';
  return f.Code;
}

std::shared_ptr<ILinkBackend> MakeBackend(const TCliOptions& o, TCliEnv& env, TFatal& fatal) {
  std::shared_ptr<ILinkBackend> backend = env.Backend;
  if (!backend && o.Simulate > 0) backend = MakeSimulatedBus(o.Simulate);
  if (!backend) {
    const std::string value = !o.Link.empty() ? o.Link : (env.LinkEnv != nullptr ? env.LinkEnv : "");
    std::string error;
    LinkChoiceFailure failure = LinkChoiceFailure::None;
    backend = ChooseLinkBackend(false, value.empty() ? nullptr : value.c_str(), error, failure);
    if (!backend) {
      fatal = TFatal{failure == LinkChoiceFailure::UnknownValue ? ExitUsage : ExitFailure, error};
      return nullptr;
    }
  }
  if (!o.TracePath.empty()) {
    auto sink = std::make_shared<TTraceSink>();
    std::string error;
    if (!sink->Open(o.TracePath, error)) {
      fatal = TFatal{ExitFailure, error};
      return nullptr;
    }
    backend = std::make_shared<TTraceBackend>(backend, sink);
  }
  return backend;
}

void PrepareContext(TContext& ctx, const std::shared_ptr<ILinkBackend>& backend) {
  ctx.LanguageId = LangEnglish;
  ctx.FindResource = FindEmbeddedResource;
  // Driver errors are reported by the command's own words, not as raw driver texts.
  ctx.Link.ReportSwitch = false;
  ctx.Link.SetBackend(backend);
}

json DeviceJson(const TListedDevice& d, const std::u16string& carried) {
  json j = {{"index", d.Data.Idx},
            {"usb_serial", d.Data.SN},
            {"description", d.Data.Name},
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
  return j;
}

std::string Pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// ---- list ----

int CmdList(const TCliOptions& o, TCliEnv& env) {
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  TContext ctx;
  PrepareContext(ctx, backend);
  std::vector<TListedDevice> devices;
  if (!ListDevices(ctx, devices)) {
    return Fail(o, env, TFatal{ExitFailure, "the driver could not list the USB devices"});
  }
  ctx.Link.UsbClose(false);
  const TCarried carried = CarriedBuild();
  if (o.Json) {
    json list = json::array();
    for (const auto& d : devices) list.push_back(DeviceJson(d, carried.Version));
    *env.Out << Dump(json{{"carried_version", AsciiText(DisplayVersion(carried.Version))},
                          {"build_variant", VariantName(carried.IsMobile)},
                          {"devices", list}},
                     true)
             << '\n';
    return ExitOk;
  }
  std::ostream& out = *env.Out;
  out << "Carried firmware " << AsciiText(DisplayVersion(carried.Version)) << " for "
      << VariantName(carried.IsMobile) << "\n";
  if (devices.empty()) {
    out << "No QUENTARIS device found.\n";
    return ExitOk;
  }
  out << Pad("INDEX", 6) << Pad("USB SERIAL", 12) << Pad("DESCRIPTION", 20) << Pad("SERIAL", 9)
      << Pad("VARIANT", 8) << Pad("HARDWARE", 10) << Pad("SOFTWARE", 9) << Pad("BATTERY", 8) << "FIRMWARE\n";
  for (const auto& d : devices) {
    out << Pad(std::to_string(d.Data.Idx), 6) << Pad(d.Data.SN, 12) << Pad(d.Data.Name, 20);
    if (!d.Identified) {
      out << "identification failed (no or no valid answer to command 37)\n";
      continue;
    }
    out << Pad(d.Data.SNS, 9) << Pad(VariantName(d.Data.IsMobile), 8) << Pad(d.Data.Hw, 10)
        << Pad(ShownVersion(d.Data.Sw), 9)
        << Pad(d.BatteryReported ? std::to_string(d.Data.Battery) + " %" : "-", 8)
        << FirmwareStatusText(d, carried.Version) << '\n';
  }
  return ExitOk;
}

// ---- info ----

std::string HexAddress(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%05X", static_cast<unsigned>(v));
  return buf;
}

int CmdInfo(const TCliOptions& o, TCliEnv& env) {
  const TFirmwareInfo info = CarriedFirmware();
  bool allLoaded = true;
  for (const auto& img : info.Images) allLoaded = allLoaded && img.Loaded;
  if (o.Json) {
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
    *env.Out << Dump(json{{"program_version", kProgramVersion},
                          {"firmware_version", AsciiText(DisplayVersion(info.Version))},
                          {"variant", VariantName(info.IsMobile)},
                          {"images", images}},
                     true)
             << '\n';
  } else {
    std::ostream& out = *env.Out;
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
  if (!allLoaded) *env.Err << "quentaris-cli: a carried firmware image cannot be read\n";
  return allLoaded ? ExitOk : ExitFailure;
}

// ---- history ----

// The line's own form is the documented one.
json HistoryJson(const THistoryEntry& e) { return json::parse(HistoryLine(e), nullptr, false); }

int CmdHistory(const TCliOptions& o, TCliEnv& env) {
  const std::string path = HistoryPath();
  std::vector<THistoryEntry> entries;
  std::vector<int> skipped;
  if (!path.empty()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::ifstream in(path);
    if (exists && !in) return Fail(o, env, TFatal{ExitFailure, "cannot read the history " + path});
    entries = ReadHistory(in, [&](int line, const std::string& why) {
      skipped.push_back(line);
      *env.Err << "quentaris-cli: " << path << ":" << line << ": line skipped (" << why << ")\n";
    });
  }
  if (o.Limit > 0 && entries.size() > static_cast<std::size_t>(o.Limit)) {
    entries.erase(entries.begin(), entries.end() - o.Limit);
  }
  if (o.Json) {
    json list = json::array();
    for (const auto& e : entries) list.push_back(HistoryJson(e));
    *env.Out << Dump(json{{"path", path}, {"entries", list}, {"skipped_lines", skipped}}, true) << '\n';
    return ExitOk;
  }
  std::ostream& out = *env.Out;
  if (entries.empty()) {
    out << "No update recorded yet (" << (path.empty() ? std::string("no history file") : path) << ").\n";
    return ExitOk;
  }
  for (const auto& e : entries) {
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f s", e.DurationSeconds);
    out << e.Time << "  " << Pad(e.FrontEnd, 7) << Pad(e.DeviceSerial, 9) << Pad(e.UsbSerial, 11)
        << e.VersionBefore << " -> " << (e.VersionAfter.empty() ? std::string("?") : e.VersionAfter) << "  "
        << Pad(e.Outcome, 8) << dur;
    if (e.Outcome != "success") out << "  " << e.FailedStep << ": " << e.Detail;
    out << '\n';
  }
  return ExitOk;
}

// ---- update ----

struct TDeviceResult {
  TListedDevice Device;
  std::string Outcome;  // updated, up-to-date, skipped, refused, failed, interrupted
  int Exit = ExitOk;
  std::string Message;
  bool Ran = false;
  TUpdateOutcome Update;
  double Seconds = 0;
  std::size_t Line = 0;
};

std::string DeviceName(const TListedDevice& d) {
  return d.Identified ? d.Data.SNS : "USB " + d.Data.SN;
}

// The job's window: its progress bar and stage go to its line on the board.
class TJobUi : public IUiHost {
 public:
  TJobUi(TProgressBoard& board, std::size_t line, bool quickWaits)
      : m_Board(board), m_Line(line), m_Quick(quickWaits) {}
  [[nodiscard]] int ProgressPosition() const override { return m_Position; }
  void SetProgressPosition(int position) override {
    m_Position = std::clamp(position, 0, 100);
    m_Board.Percent(m_Line, m_Position);
  }
  void SetProgressVisible(bool) override {}
  void PanelText(const std::u16string&) override {}
  void ProcessMessages() override {}
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override {
    if (!m_Quick) std::this_thread::sleep_until(deadline);
  }
  // Nobody can answer a question in the middle of an update here: a doubtful image is refused.
  bool AskYesCancel(const std::u16string&) override { return false; }
  void StageChanged(TUpdateStage stage) override { m_Board.Stage(m_Line, stage); }

 private:
  TProgressBoard& m_Board;
  std::size_t m_Line;
  bool m_Quick;
  int m_Position = 0;
};

void RunJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
            TProgressBoard& board, const std::atomic<bool>& stop, const TCliEnv& env) {
  const THistoryClock clock;
  board.Start(r.Line);
  TContext ctx;
  PrepareContext(ctx, backend);
  TJobUi ui(board, r.Line, env.QuickWaits);
  ctx.Ui = &ui;
  TUpdateRequest request;
  request.Chosen = r.Device.Data;
  request.Selected = r.Device.Data;
  request.BuildIsMobile = carried.IsMobile;
  request.FollowIndex = true;
  try {
    if (stop) {
      r.Update.FailedStep = TUpdateStep::Interrupted;
    } else {
      THeadlessUpdateHost host(ctx, &stop, env.WatchClock);
      r.Update = RunUpdateSequence(ctx, host, request);
      r.Ran = true;
    }
  } catch (const std::exception& e) {
    r.Update = TUpdateOutcome{};
    r.Update.FailedStep = TUpdateStep::Identify;
    r.Message = std::string("unexpected error: ") + e.what();
  }
  try {
    ctx.Link.UsbClose(false);
  } catch (...) {
  }
  ctx.Ui = nullptr;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock.Start).count();
  if (r.Update.Ok) {
    r.Outcome = "updated";
    r.Message = r.Update.BackAfterAux ? "now " + ShownVersion(r.Update.SwAfter)
                                      : "updated; the device did not answer after its last restart";
  } else {
    r.Outcome = r.Update.FailedStep == TUpdateStep::Interrupted ? "interrupted" : "failed";
    r.Exit = ExitCodeFor(r.Update.FailedStep);
    if (r.Message.empty()) r.Message = DescribeFailure(r.Update);
  }
  board.Finish(r.Line, r.Update.Ok, r.Message);
  if (r.Ran) {
    std::string error;
    if (!AppendHistory(MakeHistoryEntry("cli", request, r.Update, carried.Version, clock), error)) {
      board.Message("quentaris-cli: warning: update history not written: " + error);
    }
  }
}

bool Confirm(TCliEnv& env, const std::vector<TDeviceResult*>& todo, const TCarried& carried, TFatal& refusal) {
  if (!env.InIsTerminal || env.In == nullptr) {
    refusal = TFatal{ExitRefused,
                     "not asking for confirmation without a terminal: add --yes to update without a question"};
    return false;
  }
  std::string names;
  for (const TDeviceResult* r : todo) names += (names.empty() ? "" : ", ") + DeviceName(r->Device);
  *env.Err << "Update " << todo.size() << (todo.size() == 1 ? " device" : " devices") << " (" << names
           << ") to " << AsciiText(DisplayVersion(carried.Version))
           << "? Keep them connected and powered until the update has ended. [y/N] " << std::flush;
  std::string answer;
  std::getline(*env.In, answer);
  answer.erase(0, answer.find_first_not_of(" \t"));
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES") return true;
  refusal = TFatal{ExitRefused, "not confirmed; nothing was updated"};
  return false;
}

json ResultJson(const TDeviceResult& r, const TCarried& carried) {
  json j = {{"index", r.Device.Data.Idx},
            {"usb_serial", r.Device.Data.SN},
            {"description", r.Device.Data.Name},
            {"device_serial", r.Device.Identified ? json(r.Device.Data.SNS) : json(nullptr)},
            {"variant", r.Device.Identified ? json(VariantName(r.Device.Data.IsMobile)) : json(nullptr)},
            {"version_before", r.Device.Identified ? json(ShownVersion(r.Device.Data.Sw)) : json(nullptr)},
            {"version_after",
             r.Update.Ok && r.Update.BackAfterAux ? json(ShownVersion(r.Update.SwAfter)) : json(nullptr)},
            {"carried_version", AsciiText(DisplayVersion(carried.Version))},
            {"outcome", r.Outcome},
            {"exit_code", r.Exit},
            {"failed_step", r.Ran || r.Outcome == "interrupted" ? json(StepName(r.Update.FailedStep)) : json(nullptr)},
            {"result_code", r.Update.Code},
            {"message", r.Message},
            {"duration_s", r.Seconds}};
  if (r.Ran && r.Update.Failure.Address >= 0) j["failure_address"] = r.Update.Failure.Address;
  if (r.Ran && r.Update.Failure.Command >= 0) j["failure_command"] = r.Update.Failure.Command;
  if (r.Ran && r.Update.Battery) j["battery_percent"] = r.Update.Identified.Battery;
  return j;
}

void WatchInterrupts(TCliEnv& env, TProgressBoard& board, std::atomic<bool>& stop, int& seen,
                     std::chrono::steady_clock::time_point& firstAt, bool& warned) {
  if (env.Interrupts == nullptr) return;
  const int now = env.Interrupts->load();
  for (; seen < now; ++seen) {
    if (stop) continue;
    const auto t = std::chrono::steady_clock::now();
    if (!warned || t - firstAt > std::chrono::seconds(5)) {
      warned = true;
      firstAt = t;
      board.Message(
          "Stopping now leaves the device without working firmware until it is updated again. The update goes "
          "on; press Ctrl-C again within 5 s to stop at the next safe point.");
    } else {
      stop = true;
      board.Message("Stopping at the next safe point; the link is closed then.");
    }
  }
}

int CmdUpdate(const TCliOptions& o, TCliEnv& env) {
  if (o.All && (!o.Serials.empty() || !o.UsbSerials.empty())) {
    return Fail(o, env, TFatal{ExitUsage, "--all cannot be combined with --serial or --usb-serial"});
  }
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  const TCarried carried = CarriedBuild();

  std::vector<TListedDevice> listed;
  {
    TContext ctx;
    PrepareContext(ctx, backend);
    if (!ListDevices(ctx, listed)) {
      return Fail(o, env, TFatal{ExitFailure, "the driver could not list the USB devices"});
    }
    ctx.Link.UsbClose(false);
  }

  // Which devices: never a guess.
  std::vector<TListedDevice> chosen;
  if (o.All) {
    chosen = listed;
    if (chosen.empty()) return Fail(o, env, TFatal{ExitNoDevice, "no QUENTARIS device found"});
  } else if (!o.Serials.empty() || !o.UsbSerials.empty()) {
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
      if (hits.empty()) return Fail(o, env, TFatal{ExitNoDevice, "no device with serial number " + s + " found"});
      if (hits.size() > 1) {
        return Fail(o, env, TFatal{ExitNoDevice, "several devices report serial number " + s +
                                                     "; choose them by --usb-serial"});
      }
      add(*hits[0]);
    }
    for (const std::string& s : o.UsbSerials) {
      const auto it = std::find_if(listed.begin(), listed.end(),
                                   [&](const TListedDevice& d) { return d.Data.SN == s; });
      if (it == listed.end()) {
        return Fail(o, env, TFatal{ExitNoDevice, "no device with USB serial number " + s + " found"});
      }
      add(*it);
    }
  } else {
    if (listed.empty()) return Fail(o, env, TFatal{ExitNoDevice, "no QUENTARIS device found"});
    if (listed.size() > 1) {
      return Fail(o, env, TFatal{ExitNoDevice, std::to_string(listed.size()) +
                                                   " devices found; choose with --serial, --usb-serial or --all"});
    }
    chosen = listed;
  }

  // What each chosen device needs.
  std::vector<TDeviceResult> results(chosen.size());
  std::vector<TDeviceResult*> todo;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    TDeviceResult& r = results[i];
    r.Device = chosen[i];
    const TListedDevice& d = r.Device;
    if (!d.Identified) {
      r.Outcome = "failed";
      r.Exit = ExitIdentify;
      r.Message = "did not answer identification (command 37); nothing was programmed";
      continue;
    }
    if (d.Data.IsMobile != carried.IsMobile) {
      r.Outcome = o.All ? "skipped" : "refused";
      r.Exit = o.All ? ExitOk : ExitRefused;
      r.Message = std::string("a ") + VariantName(d.Data.IsMobile) + "; this firmware is for the " +
                  VariantName(carried.IsMobile);
      continue;
    }
    const int slot = FirmwareStatusSlotFor(d.Data.Sw, carried.Version);
    if (!o.Force && slot == 23) {
      r.Outcome = "up-to-date";
      r.Message = "already at " + ShownVersion(d.Data.Sw);
      continue;
    }
    if (!o.Force && slot == 24) {
      r.Outcome = "refused";
      r.Exit = ExitRefused;
      r.Message = "has newer firmware (" + ShownVersion(d.Data.Sw) + ") than " +
                  AsciiText(DisplayVersion(carried.Version)) + "; use --force to install it anyway";
      continue;
    }
    todo.push_back(&r);
  }

  TProgressBoard board(*env.Err, env.ErrIsTerminal, env.Color);
  for (auto& r : results) {
    if (r.Outcome.empty()) continue;
    board.Message(DeviceName(r.Device) + ": " + r.Outcome + " - " + r.Message);
  }

  bool interrupted = false;
  if (!todo.empty()) {
    TFatal refusal{};
    if (!o.Yes && !Confirm(env, todo, carried, refusal)) {
      for (TDeviceResult* r : todo) {
        r->Outcome = "refused";
        r->Exit = ExitRefused;
        r->Message = refusal.Message;
      }
      todo.clear();
      if (!o.Json) *env.Err << "quentaris-cli: " << refusal.Message << '\n';
    }
  }
  if (!todo.empty()) {
    for (TDeviceResult* r : todo) r->Line = board.Add(DeviceName(r->Device));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::atomic<int> running{0};
    // Presses from here on count: taken before the handler starts counting them.
    int seen = env.Interrupts != nullptr ? env.Interrupts->load() : 0;
    if (env.Programming != nullptr) *env.Programming = true;
    const int jobs = std::clamp<int>(o.Jobs, 1, static_cast<int>(todo.size()));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(jobs));
    running = jobs;
    for (int w = 0; w < jobs; ++w) {
      workers.emplace_back([&] {
        for (std::size_t k = next++; k < todo.size(); k = next++) {
          RunJob(*todo[k], backend, carried, board, stop, env);
        }
        --running;
      });
    }
    auto firstAt = std::chrono::steady_clock::now();
    bool warned = false;
    while (running > 0) {
      board.Render();
      WatchInterrupts(env, board, stop, seen, firstAt, warned);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : workers) t.join();
    board.Render();
    if (env.Programming != nullptr) *env.Programming = false;
    // A stop asked for once the last safe point was behind a device lets that device finish; only devices
    // that did stop count as interrupted.
    interrupted = std::any_of(todo.begin(), todo.end(),
                              [](const TDeviceResult* r) { return r->Outcome == "interrupted"; });
  }

  int exit = ExitOk;
  for (const auto& r : results) {
    if (exit == ExitOk && r.Exit != ExitOk) exit = r.Exit;
  }
  if (interrupted) exit = ExitInterrupted;

  if (o.Json) {
    json list = json::array();
    for (const auto& r : results) list.push_back(ResultJson(r, carried));
    *env.Out << Dump(json{{"carried_version", AsciiText(DisplayVersion(carried.Version))},
                          {"devices", list},
                          {"exit_code", exit}},
                     true)
             << '\n';
  } else {
    std::ostream& out = *env.Out;
    for (const auto& r : results) {
      char dur[32];
      std::snprintf(dur, sizeof dur, "%.1f s", r.Seconds);
      out << Pad(DeviceName(r.Device), 10) << Pad(r.Outcome, 12) << r.Message;
      if (r.Ran) out << "  (" << dur << ")";
      out << '\n';
    }
  }
  return exit;
}

}  // namespace

int ExitCodeFor(TUpdateStep step) {
  switch (step) {
    case TUpdateStep::None: return ExitOk;
    case TUpdateStep::LoadMain:
    case TUpdateStep::LoadAux: return ExitFailure;
    case TUpdateStep::WrongDevice: return ExitNoDevice;
    case TUpdateStep::Identify: return ExitIdentify;
    case TUpdateStep::LowBattery: return ExitLowBattery;
    case TUpdateStep::ProgramMain: return ExitMainProgram;
    case TUpdateStep::VerifyMain: return ExitMainVerify;
    case TUpdateStep::MainNotBack: return ExitNotBack;
    case TUpdateStep::ProbeAux:
    case TUpdateStep::ProgramAux: return ExitAuxProgram;
    case TUpdateStep::VerifyAux: return ExitAuxVerify;
    case TUpdateStep::Interrupted: return ExitInterrupted;
  }
  return ExitFailure;
}

bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& o, std::ostream& out,
                       std::ostream& err, int& exitCode) {
  o = TCliOptions{};
  exitCode = ExitOk;
  // --version stands alone, before any command, as in most tools; a word that names no command is said to be
  // one (the parser would only ask for a command).
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--version" || a == "-V") {
      out << VersionText();
      return false;
    }
    if (a == "--link" || a == "--trace") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] != '-') {
      if (a != "list" && a != "info" && a != "update" && a != "history") {
        err << "quentaris-cli: unknown command \"" << a
            << "\"; the commands are list, info, update and history (see --help)\n";
        exitCode = ExitUsage;
        return false;
      }
      break;
    }
  }
  CLI::App app{"Lists QUENTARIS TQ devices and updates their firmware to the version this program carries.",
               "quentaris-cli"};
  app.fallthrough();
  app.require_subcommand(1);
  app.footer("Exit codes: see quentaris-cli(1). QUENTARIS_LINK chooses the link (ftdi, tty, sim).");
  app.add_flag("--json", o.Json, "One JSON document on standard output");
  app.add_option("--link", o.Link, "Link to the devices (default: QUENTARIS_LINK, else ftdi)")
      ->check(CLI::IsMember({"ftdi", "tty", "sim"}));
  app.add_option("--simulate", o.Simulate, "Simulated devices with older firmware instead of a link (default 1)")
      ->check(CLI::Range(1, 64));
  app.add_option("--trace", o.TracePath, "Write every frame sent and received to this file");
  bool version = false;  // handled before parsing; listed here for the help text
  app.add_flag("-V,--version", version, "Program and carried firmware version");

  CLI::App* list = app.add_subcommand("list", "List the connected devices and their firmware status");
  CLI::App* info = app.add_subcommand("info", "Show the carried firmware");
  CLI::App* update = app.add_subcommand("update", "Update devices to the carried firmware");
  update->add_option("--serial", o.Serials, "Device serial number (repeatable)")->take_all();
  update->add_option("--usb-serial", o.UsbSerials, "USB serial number (repeatable)")->take_all();
  update->add_flag("--all", o.All, "Every device of this build's variant");
  update->add_flag("--force", o.Force, "Also devices at the carried or a newer version");
  update->add_flag("-y,--yes", o.Yes, "Do not ask for confirmation");
  update->add_option("-j,--jobs", o.Jobs, "Devices updated at the same time (default 1)")->check(CLI::Range(1, 64));
  CLI::App* history = app.add_subcommand("history", "Show the update history");
  history->add_option("--limit", o.Limit, "Only the last N entries")->check(CLI::Range(1, 1000000));

  // --simulate takes an optional count: "--simulate" alone means one device.
  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a == "--simulate" ? "--simulate=1" : a);
  std::reverse(argv.begin(), argv.end());
  try {
    app.parse(argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    exitCode = code == 0 ? ExitOk : ExitUsage;
    return false;
  }
  if (list->parsed()) o.Command = TCommand::List;
  if (info->parsed()) o.Command = TCommand::Info;
  if (update->parsed()) o.Command = TCommand::Update;
  if (history->parsed()) o.Command = TCommand::History;
  return true;
}

int RunCli(const std::vector<std::string>& args, TCliEnv& env) {
  TCliOptions o;
  int exitCode = 0;
  if (!ParseCliArguments(args, o, *env.Out, *env.Err, exitCode)) return exitCode;
  switch (o.Command) {
    case TCommand::List: return CmdList(o, env);
    case TCommand::Info: return CmdInfo(o, env);
    case TCommand::Update: return CmdUpdate(o, env);
    case TCommand::History: return CmdHistory(o, env);
    case TCommand::None: break;
  }
  return ExitUsage;
}

}  // namespace quentaris::cli
