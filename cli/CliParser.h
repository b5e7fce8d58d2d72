// The command line's one definition: commands, options, the words help shows for them, the examples.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "CliApp.h"

namespace quentaris::cli {

// What an option's value is, as help shows it after the option; the shell completions are made from it too:
// kFileValue and kDirValue complete file and folder names, a value with '|' its choices, kCountAttached
// ("--simulate[=N]") a count that can only follow an equals sign, anything else a free word.
inline constexpr const char* kFileValue = "FILE";
inline constexpr const char* kDirValue = "DIR";
inline constexpr const char* kCountAttached = "[=N]";

struct TCommandLine {
  std::unique_ptr<CLI::App> App;
  // Each command with the one it stands for; "help" stands for TCommand::None.
  std::vector<std::pair<TCommand, CLI::App*>> Commands;
  // help's command name, when one was given.
  std::string HelpTopic;
};

// The parser with every command and option, writing what it parses into o (which must outlive it).
// (cli/CliApp.cpp, beside the parsing)
std::unique_ptr<TCommandLine> DefineCommandLine(TCliOptions& o);

struct TExample {
  const char* Command;  // as typed, without "quentaris-cli"
  const char* Text;
};
// Examples for --help and the man page; a command's help shows those that begin with its name.
std::span<const TExample> Examples();

// Every option name (long and short, with dashes) a command takes, its own first, then the global ones.
std::vector<std::string> OptionNames(const CLI::App& app, const CLI::App* command);

// Help's layout: words for values, the global options in each command's help, usage lines.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();
// The footers: examples and exit codes under the program's help, a command's examples under its own.
std::string ProgramFooter();
std::string CommandFooter(const std::string& command);

}  // namespace quentaris::cli
