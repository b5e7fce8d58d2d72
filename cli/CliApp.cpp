// Argument parsing, exit codes and the choice of command for quentaris-cli.
#include "CliApp.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "CliCommon.h"
#include "Commands.h"
#include "OutputJson.h"

namespace quentaris::cli {

namespace {

// "1-1.2": bus, '-', then port numbers joined by '.', as sysfs names a USB device. A mistyped path would
// otherwise only read as "no device at port".
CLI::Validator UsbPortPath() {
  return CLI::Validator(
      [](const std::string& path) -> std::string {
        bool digits = false;  // the current number has a digit
        bool dash = false;
        for (const char c : path) {
          if (c >= '0' && c <= '9') {
            digits = true;
          } else if ((c == '-' && !dash) || (c == '.' && dash)) {
            if (!digits) break;
            dash = true;
            digits = false;
          } else {
            digits = false;
            break;
          }
        }
        if (dash && digits) return {};
        return "not a USB port path like 1-1.2: " + path;
      },
      "");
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
    case TUpdateStep::VersionAfter: return ExitVersionAfter;
    case TUpdateStep::Interrupted: return ExitInterrupted;
  }
  return ExitFailure;
}

int ExitCodeFor(const TReadOutcome& outcome) {
  if (outcome.Steps.Ok) return ExitOk;
  // A controller that could not be read leaves the check unfinished, whatever the other one gave.
  if (outcome.Main.Result == TReadResult::ReadFailed || outcome.Aux.Result == TReadResult::ReadFailed) {
    return ExitReadFailed;
  }
  const TUpdateStep step = outcome.Steps.FailedStep;
  if (step == TUpdateStep::VerifyMain || step == TUpdateStep::VerifyAux) return ExitDiffers;
  return ExitCodeFor(step);
}

namespace {

constexpr const char* kCommands[] = {"list", "info", "update", "verify", "read", "station", "history"};

std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped word most likely meant: the only one it begins, else the nearest within two edits.
std::string Suggestion(const std::string& word) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const char* c : kCommands) {
    std::string command = c;
    if (word.size() >= 2 && command.starts_with(word)) return command;
    const std::size_t d = EditDistance(word, command);
    if (d < bestDistance) {
      bestDistance = d;
      best = command;
    }
  }
  return best;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A usage error: on standard error, and under --json also as the error document on standard output.
bool UsageError(const std::string& message, bool json, std::ostream& out, std::ostream& err, int& exitCode) {
  err << "quentaris-cli: " << message << '\n';
  if (json) out << Dump(ErrorJson(ExitUsage, message), true) << '\n';
  exitCode = ExitUsage;
  return false;
}

}  // namespace

bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& o, std::ostream& out,
                       std::ostream& err, int& exitCode) {
  o = TCliOptions{};
  exitCode = ExitOk;
  const auto dashes = std::find(args.begin(), args.end(), "--");
  const bool json = std::find(args.begin(), dashes, "--json") != dashes;
  // "--simulate 3" would take 3 for a command: the count goes after an equals sign.
  for (auto it = args.begin(); it != dashes; ++it) {
    if (*it == "--simulate" && it + 1 != dashes && AllDigits(*(it + 1))) {
      return UsageError("--simulate takes its count after an equals sign: --simulate=" + *(it + 1), json, out,
                        err, exitCode);
    }
  }
  // --version stands alone, before any command, as in most tools; a word that names no command is said to be
  // one (the parser would only ask for a command).
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--version" || a == "-V") {
      out << (json ? VersionJsonText() : VersionText());
      return false;
    }
    if (a == "--link" || a == "--trace") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] != '-') {
      if (std::find(std::begin(kCommands), std::end(kCommands), a) == std::end(kCommands)) {
        const std::string guess = Suggestion(a);
        return UsageError("unknown command \"" + a + "\"" +
                              (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") +
                              " The commands are list, info, update, verify, read, station and history (see --help).",
                          json, out, err, exitCode);
      }
      break;
    }
  }
  CLI::App app{"Lists QUENTARIS TQ devices, updates their firmware to the version this program carries, checks it "
               "against that version and reads it back.",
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
  CLI::Option* quiet = app.add_flag("-q,--quiet", o.Quiet, "Print results only");
  app.add_flag("-v,--verbose", o.Verbose, "Also print each step")->excludes(quiet);
  bool version = false;  // handled before parsing; listed here for the help text
  app.add_flag("-V,--version", version, "Program and carried firmware version");

  CLI::App* list = app.add_subcommand("list", "List the connected devices and their firmware status");
  CLI::App* info = app.add_subcommand("info", "Show the carried firmware");
  CLI::App* update = app.add_subcommand("update", "Update devices to the carried firmware");
  update->add_option("--serial", o.Serials, "Device serial number (repeatable)")->take_all();
  update->add_option("--usb-serial", o.UsbSerials, "USB serial number (repeatable)")->take_all();
  update->add_option("--port", o.Ports, "USB port path, as list shows it: 1-1.2 (repeatable)")
      ->take_all()
      ->type_name("PATH")
      ->check(UsbPortPath());
  update->add_flag("--all", o.All, "Every device of this build's variant");
  update->add_flag("--force", o.Force, "Also devices at the carried or a newer version");
  update->add_flag("-y,--yes", o.Yes, "Do not ask for confirmation");
  update->add_option("-j,--jobs", o.Jobs, "Devices updated at the same time (default 1)")->check(CLI::Range(1, 64));
  update->add_flag("--events", o.Events, "One JSON object per line on standard output as things happen");
  update->add_flag("--dry-run", o.DryRun,
                   "Identify and check the devices and print what would be done; change nothing");
  CLI::App* station = app.add_subcommand(
      "station",
      "Update every device plugged in, once per plug, until Ctrl-C (production line, service bench)");
  station->add_flag("--force", o.Force, "Also devices at the carried or a newer version");
  station->add_option("--port", o.Ports, "Only devices on this USB port path, as list shows it (repeatable)")
      ->take_all()
      ->type_name("PATH")
      ->check(UsbPortPath());
  station->add_option("-j,--jobs", o.Jobs, "Devices updated at the same time (default 1)")
      ->check(CLI::Range(1, 64));
  station->add_option("--report", o.ReportPath, "Keep a report of the session in this file (.csv or .json)");
  station->add_option("--schedule", o.SchedulePath,
                      "Plug and unplug simulated devices at these times (--simulate)");
  station->add_flag("--events", o.Events, "One JSON object per line on standard output as things happen");
  // verify and read choose their devices as update does.
  auto addChoice = [&o](CLI::App* cmd, const char* jobsText) {
    cmd->add_option("--serial", o.Serials, "Device serial number (repeatable)")->take_all();
    cmd->add_option("--usb-serial", o.UsbSerials, "USB serial number (repeatable)")->take_all();
    cmd->add_option("--port", o.Ports, "USB port path, as list shows it: 1-1.2 (repeatable)")
        ->take_all()
        ->type_name("PATH")
        ->check(UsbPortPath());
    cmd->add_flag("--all", o.All, "Every device of this build's variant");
    cmd->add_option("-j,--jobs", o.Jobs, jobsText)->check(CLI::Range(1, 64));
  };
  CLI::App* verify =
      app.add_subcommand("verify", "Read both controllers back and compare them with the carried firmware");
  addChoice(verify, "Devices checked at the same time (default 1)");
  CLI::App* read = app.add_subcommand("read", "Read both controllers back into Intel HEX files");
  addChoice(read, "Devices read at the same time (default 1)");
  read->add_option("--out", o.OutDir, "Folder for the files (made when missing)")->required();
  read->add_flag("--force", o.Force, "Replace files that exist already");
  CLI::App* history = app.add_subcommand("history", "Show the history of updates and checks");
  history->add_option("--limit", o.Limit, "Only the last N entries")->check(CLI::Range(1, 1000000));

  // --simulate takes an optional count: "--simulate" alone means one device.
  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a == "--simulate" ? "--simulate=1" : a);
  std::reverse(argv.begin(), argv.end());
  try {
    app.parse(argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return false;
    }
    return UsageError(std::string(e.what()) + " (see --help)", json, out, err, exitCode);
  }
  if (list->parsed()) o.Command = TCommand::List;
  if (info->parsed()) o.Command = TCommand::Info;
  if (update->parsed()) o.Command = TCommand::Update;
  if (station->parsed()) o.Command = TCommand::Station;
  if (history->parsed()) o.Command = TCommand::History;
  if (verify->parsed()) o.Command = TCommand::Verify;
  if (read->parsed()) o.Command = TCommand::Read;
  if (o.Events && o.Json) {
    return UsageError("--events and --json both write to standard output; choose one", json, out, err,
                      exitCode);
  }
  if (!o.ReportPath.empty() && !o.ReportPath.ends_with(".csv") && !o.ReportPath.ends_with(".json")) {
    return UsageError("--report needs a file name ending in .csv or .json", json, out, err, exitCode);
  }
  if (!o.SchedulePath.empty() && o.Simulate == 0) {
    return UsageError("--schedule plugs simulated devices: add --simulate", json, out, err, exitCode);
  }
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
    case TCommand::Verify: return CmdVerify(o, env);
    case TCommand::Read: return CmdRead(o, env);
    case TCommand::Station:
      return CmdStation(o, env);
    case TCommand::None: break;
  }
  return ExitUsage;
}

}  // namespace quentaris::cli
