// What --help shows around the parser's options: value words, usage lines, global options, examples, exit codes.
#include <sstream>

#include "CliParser.h"
#include "ExitCodes.h"

namespace quentaris::cli {

namespace {

// Supplies the wording and layout of the command line's help. One table of examples feeds the
// program's footer, each command's footer and, through Examples(), outside callers, so a row added
// here shows up in all of them. THelpFormatter lays out the page itself and tells the program from
// a command by whether the CLI::App has a parent. The footers are plain strings built separately
// from the formatter, which prints whatever footer the app holds. OptionNames walks the same
// CLI::App objects to list the names they accept.
constexpr TExample kExamples[] = {
    {"list", "Show the connected devices and whether they need the update."},
    {"--simulate=2 list", "The same for two simulated devices, to try the program without a device."},
    {"update --serial 100001 --yes", "Update the device with serial number 100001 without asking."},
    {"update --all --dry-run", "Show what an update of every device would do, changing nothing."},
    {"verify --all", "Check every device's firmware against the carried firmware."},
    {"read --serial 100001 --out dumps", "Write the firmware of device 100001 into the folder dumps."},
    {"station --jobs 4 --report today.csv", "Update every device plugged in, four at a time, and keep a report."},
    {"history --limit 20", "The last 20 updates and checks."},
};

// The first word of an example that is not an option: the command it shows.
std::string CommandOf(const std::string& example) {
  // Words with a leading dash are skipped, so "--simulate=2 list" gives "list". An option before
  // the command must therefore carry its value after an equals sign: in "--link sim list" the
  // answer would be "sim".
  std::istringstream words(example);
  for (std::string w; words >> w;) {
    if (!w.starts_with("-")) return w;
  }
  // An example made only of options gives an empty string, which matches no named command.
  return {};
}

class THelpFormatter : public CLI::Formatter {
 public:
  THelpFormatter() {
    label("OPTIONS", "OPTIONS");
    column_width(32);
  }

  // The value as it is typed: "--jobs N", "--simulate[=N]"; nothing of the parser's own notation.
  std::string make_option_opts(const CLI::Option* opt) const override {
    // An option without a value text adds nothing. "[=N]" stays attached, because a space would
    // show a form in which the count is a separate word; "FILE" becomes " FILE".
    const std::string& text = opt->get_option_text();
    if (text.empty()) return {};
    if (text.starts_with("[=")) return text;
    return " " + text;
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::ostringstream out;
    if (app->get_parent() == nullptr) {
      out << "Usage: " << name << " [GLOBAL OPTIONS] COMMAND [OPTIONS]\n"
          << "       " << name << " help [COMMAND]\n";
      return out.str();
    }
    out << "Usage: " << name;
    for (const CLI::Option* opt : app->get_options()) {
      // Only required options are spelled out; the closing [OPTIONS] stands for the rest. A
      // required --out with the text DIR adds " --out DIR".
      if (opt->get_required() && opt->nonpositional()) out << ' ' << opt->get_name() << make_option_opts(opt);
    }
    // A second pass, so that positional arguments follow the required options whatever order they
    // were defined in.
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) out << " [" << opt->get_option_text() << ']';
    }
    out << " [OPTIONS]\n";
    return out.str();
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::ostringstream out;
    out << app->get_description() << "\n\n" << make_usage(app, name);
    const CLI::App* parent = app->get_parent();
    // Options first, then the global ones each command also takes (before or after its name).
    out << make_group(parent != nullptr ? "Options" : "Global options", false, app->get_options([](const CLI::Option* opt) {
      return opt->nonpositional();
    }));
    if (parent != nullptr) {
      out << make_group("Global options", false, parent->get_options([parent](const CLI::Option* opt) {
        // The parent's help option is left out so that it is not listed beside the command's own.
        return opt->nonpositional() && opt != parent->get_help_ptr();
      }));
    } else {
      out << "\nCommands:\n";
      // The empty filter makes CLI11 return every defined subcommand; the overload without an
      // argument returns only those that were parsed.
      for (const CLI::App* sub : app->get_subcommands({})) out << make_subcommand(sub);
    }
    out << '\n' << make_footer(app);
    return out.str();
  }
};

}  // namespace

std::span<const TExample> Examples() { return kExamples; }

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<THelpFormatter>(); }

std::string ProgramFooter() {
  std::ostringstream out;
  out << "Examples:\n";
  for (const TExample& e : kExamples) out << "  quentaris-cli " << e.Command << "\n      " << e.Text << '\n';
  out << "\nExit codes:\n";
  for (const TExitCodeText& c : ExitCodeTexts()) {
    // One-digit codes get an extra space, so that 2 and 16 line up on their last digit.
    out << "  " << (c.Code < 10 ? " " : "") << c.Code << "  " << c.Short << '\n';
  }
  out << "\nQUENTARIS_LINK chooses the link when --link is not given. The manual: man quentaris-cli.";
  return out.str();
}

std::string CommandFooter(const std::string& command) {
  std::ostringstream out;
  bool any = false;
  for (const TExample& e : kExamples) {
    if (CommandOf(e.Command) != command) continue;
    // The heading waits for the first match, so a command without examples shows only the line
    // about exit codes.
    if (!any) out << "Examples:\n";
    any = true;
    out << "  quentaris-cli " << e.Command << "\n      " << e.Text << '\n';
  }
  if (any) out << '\n';
  out << "Exit codes: quentaris-cli --help lists them.";
  return out.str();
}

std::vector<std::string> OptionNames(const CLI::App& app, const CLI::App* command) {
  std::vector<std::string> names;
  auto add = [&names](const CLI::App& from) {
    for (const CLI::Option* opt : from.get_options()) {
      // CLI11 keeps names without their dashes, so they are put back here. A name that both the
      // command and the program define appears twice.
      for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
      for (const std::string& n : opt->get_snames()) names.push_back("-" + n);
    }
  };
  // The command's own first: of two names as near, the command's is the likelier.
  if (command != nullptr) add(*command);
  add(app);
  return names;
}

}  // namespace quentaris::cli
