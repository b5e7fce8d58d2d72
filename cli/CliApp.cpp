// Argument parsing, exit codes and the choice of command for quentaris-cli.
#include "CliApp.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "CliCommon.h"
#include "CliParser.h"
#include "Commands.h"
#include "OutputJson.h"
#include "SimState.h"
#include "StationConfig.h"
#include "Unfinished.h"

namespace quentaris::cli {

namespace {

// "1-1.2": bus, '-', then port numbers joined by '.', as sysfs names a USB device. A mistyped path would
// otherwise only read as "no device at port".
CLI::Validator UsbPortPath() {
  // CLI11 takes an empty string from a validator as success and any other text as the error
  // message, which ends up in the usage error of ParseCliArguments.
  return CLI::Validator(
      [](const std::string& path) -> std::string {
        if (IsUsbPortPath(path)) return {};
        return "not a USB port path like 1-1.2: " + path;
      },
      "");
}

}  // namespace

// Several steps share a code: loading either image and recording the result all give ExitFailure,
// and a failed probe of the aux controller counts as a failure to program it. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a step is added;
// the last return covers a value outside the enumeration.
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
    case TUpdateStep::Record: return ExitFailure;
  }
  return ExitFailure;
}

// The order of the tests decides the code when the controllers fared differently: if main differs
// and aux could not be read, the result is ExitReadFailed, not ExitDiffers.
int ExitCodeFor(const TReadOutcome& outcome) {
  if (outcome.Steps.Ok) return ExitOk;
  // A controller that could not be read leaves the check unfinished, whatever the other one gave.
  if (outcome.Main.Result == TReadResult::ReadFailed || outcome.Aux.Result == TReadResult::ReadFailed) {
    return ExitReadFailed;
  }
  const TUpdateStep step = outcome.Steps.FailedStep;
  // A mismatch found by reading back has its own code here; the step overload would give
  // ExitMainVerify or ExitAuxVerify, which stand for a failed check within an update.
  if (step == TUpdateStep::VerifyMain || step == TUpdateStep::VerifyAux) return ExitDiffers;
  return ExitCodeFor(step);
}

namespace {

// Levenshtein distance in a single row: after round i, row[j] is the number of edits from the
// first i characters of a to the first j of b. "lst" to "list" gives 1, for the inserted i.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value at j - 1, which the inner loop has already overwritten in
    // row by the time the substitution needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of dropping a character of a, inserting one of b, or replacing one, which is
      // free when the two are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The word a mistyped one most likely meant: the only one it begins, else the nearest within two edits.
std::string Suggestion(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  // With the strict comparison below, a start of 3 admits at most two edits, and on a tie the
  // earlier word in known stays.
  std::size_t bestDistance = 3;
  std::size_t starts = 0;
  std::string started;
  for (const std::string& k : known) {
    // One letter is too little to count as a beginning. "up" is four edits from "update" and would
    // get no suggestion by distance, but it is found here as the only command starting that way.
    if (word.size() >= 2 && k.starts_with(word)) {
      ++starts;
      started = k;
    }
    const std::size_t d = EditDistance(word, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // A single word with this beginning wins even over one that is fewer edits away; with several,
  // only the distance decides. The result is empty when nothing is near enough, and callers then
  // leave out the "did you mean" part.
  return starts == 1 ? started : best;
}

bool AllDigits(const std::string& s) {
  // An empty string is refused explicitly, since all_of is true for an empty range. Signs and
  // spaces fail too, but the length is not limited, so a caller must bound it before converting.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A usage error: on standard error, and under --json also as the error document on standard output.
bool UsageError(const std::string& message, bool json, std::ostream& out, std::ostream& err, int& exitCode) {
  // The result is false in every case, so that a caller in ParseCliArguments can end with "return
  // UsageError(...)" and have the exit code set as well.
  err << "quentaris-cli: " << message << '\n';
  if (json) out << Dump(ErrorJson(ExitUsage, message), true) << '\n';
  exitCode = ExitUsage;
  return false;
}

// Without an equals sign find gives npos and the whole argument is returned; "--port=1-1.2" gives
// "--port".
std::string OptionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// "list, info, update, verify, read, station and history"
std::string CommandList(const TCommandLine& line) {
  std::vector<std::string> names;
  for (const auto& [command, sub] : line.Commands) {
    // help is registered under TCommand::None and is left out, because the messages that use this
    // list mention it separately or come from help itself.
    if (command != TCommand::None) names.push_back(sub->get_name());
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The test for the first name comes before the one for the last, so a single name gets no "
    // and " in front.
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

// Matches the exact name, help included, and gives null for an unknown one. The CLI::App belongs
// to the parser in line, so the pointer is good only as long as line lives.
CLI::App* FindCommand(const TCommandLine& line, const std::string& name) {
  for (const auto& [command, sub] : line.Commands) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The option this name (with its dashes) stands for in the command or among the global options.
const CLI::Option* FindOption(const CLI::App& app, const CLI::App* command, const std::string& name) {
  // The command's own options are searched before the global ones, so its -h is found first.
  // command is null until the scan has met a command word, and then only global options are known.
  for (const CLI::App* in : {command, &app}) {
    if (in == nullptr) continue;
    for (const CLI::Option* opt : in->get_options()) {
      // Positionals, such as the topic of help, are skipped: a plain word must not pass for an
      // option.
      if (opt->nonpositional() && opt->check_name(name)) return opt;
    }
  }
  return nullptr;
}

// Flags expect no items, so they give false, as does an option that was not found.
bool TakesValue(const CLI::Option* opt) { return opt != nullptr && opt->get_items_expected_max() > 0; }

}  // namespace

// Binds every option to a field of o, or of the returned object, by reference: o must outlive the
// parse. Commands share fields such as Ports, Force and Jobs, which works because exactly one
// command is accepted per run.
std::unique_ptr<TCommandLine> DefineCommandLine(TCliOptions& o) {
  auto line = std::make_unique<TCommandLine>();
  line->App = std::make_unique<CLI::App>(
      "Lists QUENTARIS TQ devices, updates their firmware to the version this program carries, checks it "
      "against that version and reads it back.",
      "quentaris-cli");
  CLI::App& app = *line->App;
  app.formatter(MakeHelpFormatter());
  // Lets global options stand after the command, as in "list --json". CLI11 copies this setting,
  // the formatter and the help flag into a subcommand when it is created, so these calls must come
  // before the first add_subcommand.
  app.fallthrough();
  app.require_subcommand(1);
  app.footer(ProgramFooter());
  app.set_help_flag("-h,--help", "Show this help (after a command: that command's help)");
  app.add_flag("--json", o.Json, "One JSON document on standard output");
  app.add_option("--link", o.Link, "Link to the devices (default: QUENTARIS_LINK, else ftdi)")
      ->option_text("ftdi|tty|sim")
      ->check(CLI::IsMember({"ftdi", "tty", "sim"}));
  // Simulate stays 0 when the option is absent, and later checks read 0 as "no simulated devices".
  // The option text is also a marker: the scan in ParseCliArguments compares it with
  // kCountAttached to know that the next word is not this option's value.
  app.add_option("--simulate", o.Simulate,
                 "Simulated devices with older firmware instead of a link: N of them, 1 to 64 (default 1)")
      ->option_text(kCountAttached);
  app.add_option("--sim-device", o.SimDevices,
                 "Properties of the simulated devices (kept between runs), of device N with N: first: "
                 "version=V2.70, variant=TQ|TQ-650, battery=5, fault=KIND (this run only) (repeatable)")
      ->option_text("[N:]PROPS");
  app.add_flag("--reset", o.SimReset, "Start the simulated devices afresh, as new demo devices");
  app.add_option("--trace", o.TracePath, "Write every frame sent and received to this file")
      ->option_text(kFileValue);
  CLI::Option* quiet = app.add_flag("-q,--quiet", o.Quiet, "Print results only");
  app.add_flag("-v,--verbose", o.Verbose, "Also print each step")->excludes(quiet);
  bool version = false;  // handled before parsing; listed here for the help text
  app.add_flag("-V,--version", version, "Program and carried firmware version");

  CLI::App* list = app.add_subcommand("list", "List the connected devices and their firmware status");
  CLI::App* info = app.add_subcommand("info", "Show the carried firmware");
  CLI::App* update = app.add_subcommand("update", "Update devices to the carried firmware");
  update->add_option("--serial", o.Serials, "Device serial number (repeatable)")->take_all()->option_text("N");
  update->add_option("--usb-serial", o.UsbSerials, "USB serial number (repeatable)")
      ->take_all()
      ->option_text("SERIAL");
  update->add_option("--port", o.Ports, "USB port path, as list shows it: 1-1.2 (repeatable)")
      ->take_all()
      ->option_text("PATH")
      ->check(UsbPortPath());
  update->add_flag("--all", o.All, "Every device of this build's variant");
  update->add_flag("--force", o.Force, "Also devices at the carried or a newer version");
  update->add_flag("-y,--yes", o.Yes, "Do not ask for confirmation");
  update->add_option("-j,--jobs", o.Jobs, "Devices updated at the same time, 1 to 64 (default 1)")
      ->option_text("N")
      ->check(CLI::Range(1, 64));
  update->add_flag("--events", o.Events, "One JSON object per line on standard output as things happen");
  update->add_flag("--dry-run", o.DryRun,
                   "Identify and check the devices and print what would be done; change nothing");
  CLI::App* station = app.add_subcommand(
      "station",
      "Update every device plugged in, once per plug, until Ctrl-C (production line, service bench)");
  station->add_flag("--force", o.Force, "Also devices at the carried or a newer version");
  station->add_option("--port", o.Ports, "Only devices on this USB port path, as list shows it (repeatable)")
      ->take_all()
      ->option_text("PATH")
      ->check(UsbPortPath());
  station->add_option("-j,--jobs", o.Jobs, "Devices updated at the same time, 1 to 64 (default 1)")
      ->option_text("N")
      ->check(CLI::Range(1, 64));
  // The ending is checked after the parse, in ParseCliArguments, so a wrong one is reported there
  // and not by a validator.
  station->add_option("--report", o.ReportPath, "Keep a report of the session in this file (.csv or .json)")
      ->option_text(kFileValue);
  station->add_flag("--append", o.Append, "Continue the report if it exists (its rows stay, its counts count on)");
  station->add_option("--schedule", o.SchedulePath,
                      "Plug and unplug simulated devices at these times (--simulate)")
      ->option_text(kFileValue);
  // Kept so that --events-file can exclude it: the event lines go either to standard output or to
  // a file.
  CLI::Option* stationEvents =
      station->add_flag("--events", o.Events, "One JSON object per line on standard output as things happen");
  // The station as a service: its configuration file, its metrics and where its events go.
  station->add_option("--config", o.ConfigPath,
                      "Read the station's settings from this file (options given here win over it)")
      ->option_text(kFileValue);
  station->add_option("--metrics", o.MetricsPath,
                      "Write metrics in the Prometheus text format to this file (.prom, node_exporter)")
      ->check(CLI::Validator(
          [](const std::string& path) -> std::string {
            // node_exporter's textfile collector reads only *.prom files.
            return path.ends_with(".prom") ? "" : "--metrics needs a file name ending in .prom";
          },
          ""))
      ->option_text(kFileValue);
  station->add_option("--events-file", o.EventsPath, "The --events lines go to this file, appended")
      ->option_text(kFileValue)
      ->excludes(stationEvents);
  station->add_option("--instance", o.Instance, "The station's name in its metrics (default: from --config)")
      ->check(CLI::Validator(
          [](const std::string& name) -> std::string {
            // The names the configuration's instance = takes: the station label of every series.
            return IsInstanceName(name)
                       ? ""
                       : "--instance takes " + std::string(InstanceNameRule()) + ", not \"" + name + "\"";
          },
          ""))
      ->option_text("NAME");
  // verify and read choose their devices as update does.
  auto addChoice = [&o](CLI::App* cmd, const char* jobsText) {
    // The lambda's own parameters are gone when the parse runs; what the options keep are
    // references into o, which is captured by reference.
    cmd->add_option("--serial", o.Serials, "Device serial number (repeatable)")->take_all()->option_text("N");
    cmd->add_option("--usb-serial", o.UsbSerials, "USB serial number (repeatable)")
        ->take_all()
        ->option_text("SERIAL");
    cmd->add_option("--port", o.Ports, "USB port path, as list shows it: 1-1.2 (repeatable)")
        ->take_all()
        ->option_text("PATH")
        ->check(UsbPortPath());
    cmd->add_flag("--all", o.All, "Every device of this build's variant");
    cmd->add_option("-j,--jobs", o.Jobs, jobsText)->option_text("N")->check(CLI::Range(1, 64));
    cmd->add_flag("--events", o.Events, "One JSON object per line on standard output as things happen");
  };
  CLI::App* verify =
      app.add_subcommand("verify", "Read both controllers back and compare them with the carried firmware");
  addChoice(verify, "Devices checked at the same time, 1 to 64 (default 1)");
  CLI::App* read = app.add_subcommand("read", "Read both controllers back into Intel HEX files");
  addChoice(read, "Devices read at the same time, 1 to 64 (default 1)");
  read->add_option("--out", o.OutDir, "Folder for the files (made when missing)")->required()->option_text(kDirValue);
  read->add_flag("--force", o.Force, "Replace files that exist already");
  CLI::App* history = app.add_subcommand("history", "Show the history of updates and checks");
  // This option and --jsonl are kept as pointers only so that --repair can exclude them: a repair
  // shows no entries.
  CLI::Option* limit = history->add_option("--limit", o.Limit, "Only the last N entries")
      ->option_text("N")
      ->check(CLI::Range(1, 1000000));
  CLI::Option* jsonl = history->add_flag("--jsonl", o.JsonLines, "One JSON line per attempt, as history.jsonl held them");
  history
      ->add_flag("--repair", o.Repair,
                 "Set a damaged history store aside and start a sound one with every attempt that can still be read")
      ->excludes(limit)
      ->excludes(jsonl);
  CLI::App* help = app.add_subcommand("help", "Show the help of the program or of one command");
  // The topic is stored in the TCommandLine itself. That object is on the heap and does not move
  // when the unique_ptr is returned, so the binding stays good.
  help->add_option("command", line->HelpTopic, "The command to explain")->option_text("COMMAND");

  // Each subcommand has to be in this table: the scan before the parse looks words up here, and
  // one left out would be reported as an unknown command. The order is also the one in which error
  // messages list the commands.
  line->Commands = {{TCommand::List, list},       {TCommand::Info, info},       {TCommand::Update, update},
                    {TCommand::Verify, verify},   {TCommand::Read, read},       {TCommand::Station, station},
                    {TCommand::History, history}, {TCommand::None, help}};
  for (const auto& [command, sub] : line->Commands) {
    sub->group("Commands");
    // Replaces the program's footer, which the subcommand took over when it was created.
    sub->footer(CommandFooter(sub->get_name()));
  }
  return line;
}

// Returns true only when a command is to be run. False means everything has been printed already:
// exitCode is then ExitOk after help or version text and ExitUsage after an error. The arguments
// are first scanned by hand for clearer messages, then parsed by CLI11, and last checked for
// options that do not go together.
bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& o, std::ostream& out,
                       std::ostream& err, int& exitCode) {
  // Cleared before the parser is bound to it, so an object used before brings no old values along,
  // in particular no entries in its lists.
  o = TCliOptions{};
  exitCode = ExitOk;
  const auto dashes = std::find(args.begin(), args.end(), "--");
  // Looked up in the raw words because errors can come before the parse has set o.Json. Words from
  // "--" on do not count; without "--", dashes is the end of args.
  const bool json = std::find(args.begin(), dashes, "--json") != dashes;
  const std::unique_ptr<TCommandLine> line = DefineCommandLine(o);
  CLI::App& app = *line->App;
  for (auto it = args.begin(); it != dashes; ++it) {
    // "--simulate 3" would take 3 for a command: the count goes after an equals sign.
    if (*it == "--simulate" && it + 1 != dashes && AllDigits(*(it + 1))) {
      return UsageError("--simulate takes its count after an equals sign: --simulate=" + *(it + 1), json, out,
                        err, exitCode);
    }
    if (it->starts_with("--simulate=")) {
      // 11 is the length of "--simulate=", so "--simulate=8" leaves "8".
      const std::string count = it->substr(11);
      if (count.empty()) {
        return UsageError("--simulate= has no count: --simulate alone simulates one device, --simulate=N "
                          "simulates N (1 to 64)",
                          json, out, err, exitCode);
      }
      // The length is tested before stoi runs, so a long row of digits cannot make it throw. "64"
      // passes; "0", "65" and "100" are refused, and so is "008" for its length.
      if (!AllDigits(count) || count.size() > 2 || std::stoi(count) < 1 || std::stoi(count) > 64) {
        return UsageError("--simulate=" + count + ": the count of simulated devices is a number from 1 to 64",
                          json, out, err, exitCode);
      }
    }
  }
  // --version stands alone, before any command, as in most tools. A word that names no command is said to be
  // one, a number after a command that takes serial numbers is a serial number without its option, and an
  // option right after one that takes a value is no value (the parser would take "--serial --help" for the
  // serial number "--help").
  CLI::App* command = nullptr;
  bool helpAsked = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // The scan goes from left to right, so what comes first wins: "--version bogus" prints the
    // version, while "bogus --version" is an unknown command.
    if (a == "--version" || a == "-V") {
      out << (json ? VersionJsonText() : VersionText());
      return false;
    }
    // Only noted here, because the parser prints the help itself; the note keeps the test for a
    // missing command below from reporting an error.
    if (a == "--help" || a == "-h") helpAsked = true;
    // A lone "-" is not an option and is treated as a word.
    if (a.size() > 1 && a[0] == '-') {
      // "-j4": a short option with its value attached.
      const std::string name = a[1] != '-' && a.size() > 2 ? a.substr(0, 2) : OptionName(a);
      // Only the command met so far is searched, so an option of a command must follow it:
      // "--serial 5 update" reports --serial as unknown.
      const CLI::Option* opt = FindOption(app, command, name);
      if (opt == nullptr) {
        const std::string guess = Suggestion(name, OptionNames(app, command));
        return UsageError("unknown option \"" + name + "\"" +
                              (command != nullptr ? " for " + command->get_name() : std::string()) +
                              (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") + " (see quentaris-cli " +
                              (command != nullptr ? command->get_name() + " " : std::string()) + "--help)",
                          json, out, err, exitCode);
      }
      // Nothing more to check for a flag, for a value already attached ("-j4", "--port=1-1.2"), or
      // for --simulate, which takes its count only after an equals sign.
      if (!TakesValue(opt) || name != a || opt->get_option_text() == kCountAttached) continue;
      if (i + 1 == args.size() || args[i + 1] == "--") {
        return UsageError(a + " needs " + opt->get_option_text(), json, out, err, exitCode);
      }
      // Only a word that names a known option is refused as a value; another word that merely
      // begins with a dash goes on to the parser as the value.
      if (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
          FindOption(app, command, OptionName(args[i + 1])) != nullptr) {
        // Someone who typed "--serial --help" gets the help, with ExitOk, instead of an error
        // about the missing serial number.
        if (args[i + 1] == "--help" || args[i + 1] == "-h") {
          out << (command != nullptr ? command->help("quentaris-cli") : app.help());
          return false;
        }
        return UsageError(a + " needs " + opt->get_option_text() + " before " + args[i + 1], json, out, err,
                          exitCode);
      }
      // Steps over the value, so that in "--link sim list" the word sim is not looked up as a
      // command.
      ++i;
      continue;
    }
    if (command == nullptr) {
      // The first plain word must be the command; later plain words are left to the parser, apart
      // from the bare numbers below.
      command = FindCommand(*line, a);
      if (command == nullptr) {
        std::vector<std::string> names;
        for (const auto& [c, sub] : line->Commands) names.push_back(sub->get_name());
        const std::string guess = Suggestion(a, names);
        return UsageError("unknown command \"" + a + "\"" +
                              (guess.empty() ? "." : "; did you mean \"" + guess + "\"?") + " The commands are " +
                              CommandList(*line) + "; quentaris-cli help COMMAND explains one.",
                          json, out, err, exitCode);
      }
      continue;
    }
    const std::string name = command->get_name();
    // These are the commands that have --serial: "update 100001" leads to the hint "--serial
    // 100001".
    if (AllDigits(a) && (name == "update" || name == "verify" || name == "read")) {
      std::string message = "unexpected \"" + a + "\"; did you mean --serial ";
      message += a + "? (see quentaris-cli ";
      message += name + " --help)";
      return UsageError(message, json, out, err, exitCode);
    }
  }
  if (command == nullptr && !helpAsked) {
    // Without a command: what the program does and how to ask it.
    err << "quentaris-cli: a command is required\n\n" << app.help();
    if (json) out << Dump(ErrorJson(ExitUsage, "a command is required"), true) << '\n';
    exitCode = ExitUsage;
    return false;
  }

  // --simulate takes an optional count: "--simulate" alone means one device.
  std::vector<std::string> argv;
  argv.reserve(args.size());
  // CLI11 would demand a value for the bare option, so it is given the count 1 here;
  // "--simulate=3" passes unchanged.
  for (const std::string& a : args) argv.push_back(a == "--simulate" ? "--simulate=1" : a);
  // The parse overload for a vector takes its words from the back, so they must be in reverse
  // order.
  std::reverse(argv.begin(), argv.end());
  const std::string seeHelp =
      command != nullptr ? " (see quentaris-cli " + command->get_name() + " --help)" : " (see --help)";
  try {
    // ExtrasError derives from ParseError, so its handler has to stand before the general one.
    app.parse(argv);
  } catch (const CLI::ExtrasError&) {
    // The first word nothing took: an option of another command or a typing error, else a stray word.
    for (auto it = args.begin(); it != dashes; ++it) {
      // Passes over plain words and options that are known here, so that the message names the
      // word that is really wrong.
      if (it->size() < 2 || (*it)[0] != '-' || FindOption(app, command, OptionName(*it)) != nullptr) continue;
      const std::string guess = Suggestion(OptionName(*it), OptionNames(app, command));
      std::string message = "unknown option \"" + OptionName(*it) + "\"";
      if (command != nullptr) message += " for " + command->get_name();
      if (!guess.empty()) message += "; did you mean \"" + guess + "\"?";
      return UsageError(message + seeHelp, json, out, err, exitCode);
    }
    std::string extras;
    // Words nobody took may be left with the program or with the subcommand that was being parsed,
    // so both are collected.
    for (const std::string& e : app.remaining()) extras += " " + e;
    for (const auto& [c, sub] : line->Commands) {
      for (const std::string& e : sub->remaining()) extras += " " + e;
    }
    return UsageError("unexpected words:" + extras + seeHelp, json, out, err, exitCode);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as an exception with exit code 0. app.exit then prints the
    // text, and exitCode keeps the ExitOk set at the start.
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return false;
    }
    return UsageError(std::string(e.what()) + seeHelp, json, out, err, exitCode);
  }
  for (const auto& [c, sub] : line->Commands) {
    if (sub->parsed()) o.Command = c;
  }
  // Waits until after the parse, because only that fills in HelpTopic.
  if (command != nullptr && command->get_name() == "help") {
    if (line->HelpTopic.empty()) {
      // The program's own help: app.help() would give the help of the command that was parsed, help itself.
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return false;
    }
    const CLI::App* topic = FindCommand(*line, line->HelpTopic);
    if (topic == nullptr) {
      return UsageError("help: unknown command \"" + line->HelpTopic + "\". The commands are " +
                            CommandList(*line) + ".",
                        json, out, err, exitCode);
    }
    out << topic->help("quentaris-cli");
    return false;
  }
  if (o.JsonLines && o.Json) {
    return UsageError("--jsonl and --json both write to standard output; choose one", json, out, err, exitCode);
  }
  // Which options the command line gave: a station's configuration file fills in only the others.
  for (const auto& [c, sub] : line->Commands) {
    // Given stays empty for every other command, as only the station has a configuration file.
    if (c != TCommand::Station || !sub->parsed()) continue;
    for (const CLI::App* given : {static_cast<const CLI::App*>(&app), static_cast<const CLI::App*>(sub)}) {
      for (const CLI::Option* opt : given->get_options()) {
        // get_name gives one form for each option, the long one if there is one, so "-j 4" is
        // recorded as "--jobs".
        if (opt->count() > 0) o.Given.push_back(opt->get_name());
      }
    }
  }
  if (o.Events && o.Json) {
    return UsageError("--events and --json both write to standard output; choose one", json, out, err,
                      exitCode);
  }
  if (!o.ReportPath.empty() && !o.ReportPath.ends_with(".csv") && !o.ReportPath.ends_with(".json")) {
    return UsageError("--report needs a file name ending in .csv or .json", json, out, err, exitCode);
  }
  // With a configuration file the report may come from it: the station checks once it has read the file.
  if (o.Append && o.ReportPath.empty() && o.ConfigPath.empty()) {
    return UsageError("--append continues a report: add --report FILE", json, out, err, exitCode);
  }
  // Simulate is 0 when no simulated devices were asked for. With --config the check is skipped
  // here, since the file is not read in this function.
  if (!o.SchedulePath.empty() && o.Simulate == 0 && o.ConfigPath.empty()) {
    return UsageError("--schedule plugs simulated devices: add --simulate", json, out, err, exitCode);
  }
  // When both options were given, the message names --reset.
  if ((o.SimReset || !o.SimDevices.empty()) && o.Simulate == 0) {
    return UsageError(std::string(o.SimReset ? "--reset" : "--sim-device") +
                          " is for simulated devices: add --simulate",
                      json, out, err, exitCode);
  }
  if ((o.SimReset || !o.SimDevices.empty()) && !o.SchedulePath.empty()) {
    return UsageError("--schedule sets the simulated devices itself: leave out --reset and --sim-device", json,
                      out, err, exitCode);
  }
  // Each setting is parsed here only to report a mistake before a command starts; the result is
  // dropped and o.SimDevices keeps the text.
  for (const std::string& text : o.SimDevices) {
    TSimDeviceSetting wanted;
    std::string error;
    if (!ParseSimDeviceSetting(text, wanted, error)) return UsageError(error, json, out, err, exitCode);
    // Devices count from 1, so "3:battery=5" together with --simulate=2 is refused.
    if (wanted.Device > o.Simulate) {
      return UsageError("--sim-device " + text + ": there are " + std::to_string(o.Simulate) +
                            " simulated devices (--simulate=N for more)",
                        json, out, err, exitCode);
    }
  }
  return true;
}

// env.Out and env.Err must be set, as both are dereferenced before anything else happens.
int RunCli(const std::vector<std::string>& args, TCliEnv& env) {
  TCliOptions o;
  int exitCode = 0;
  // Help and version text end here too, with ExitOk, so no simulated state is touched for them.
  if (!ParseCliArguments(args, o, *env.Out, *env.Err, exitCode)) return exitCode;
  // What is done to simulated devices is never mixed with what real ones went through.
  KeepSimulationApart(o, env);
  int rc = ExitUsage;
  switch (o.Command) {
    case TCommand::List: rc = CmdList(o, env); break;
    case TCommand::Info: rc = CmdInfo(o, env); break;
    case TCommand::Update: rc = CmdUpdate(o, env); break;
    case TCommand::History: rc = o.Repair ? CmdHistoryRepair(o, env) : CmdHistory(o, env); break;
    case TCommand::Verify: rc = CmdVerify(o, env); break;
    case TCommand::Read: rc = CmdRead(o, env); break;
    case TCommand::Station: rc = CmdStation(o, env); break;
    case TCommand::None: break;
  }
  // The simulated devices keep what this run did to them, whatever its outcome.
  if (env.SimStore) {
    std::string error;
    // A failed save is only reported: the exit code stays the command's own, so a successful
    // update does not turn into a failure.
    if (!env.SimStore->Save(error)) *env.Err << "quentaris-cli: the simulated devices were not kept: " << error << '\n';
    // Lets go of the store, so that a further run with the same env does not start with the one
    // from this run.
    env.SimStore.reset();
  }
  return rc;
}

}  // namespace quentaris::cli
