// Build-time writer of the shell completions and the man page's generated parts, from the parser's definition.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CliParser.h"
#include "ExitCodes.h"

namespace {

using namespace quentaris::cli;

// Turns the parser's own command-line definition into completion scripts for bash, zsh and fish, a
// plain option list, and the filled-in parts of a man page. Model builds one TModel from
// DefineCommandLine, and the shell writers only read it and print to a stream. The value kind in
// each TOpt decides what a shell offers after that option. Man does not use the model: it copies a
// template and expands its marker lines. main picks the writer by the first argument and opens the
// output file only once the text is complete.
enum class TValue { None, Word, File, Dir, Choices, Attached };

// Names must hold at least one entry: ZshOptionLine cuts two dashes off Names[0] for a choice, and
// the checks for --help and --version look at Names[0] alone.
struct TOpt {
  std::vector<std::string> Names;  // with dashes, long ones first
  std::string Help;
  TValue Value = TValue::None;
  std::string Word;                  // the value's word (N, FILE, ...)
  std::vector<std::string> Choices;  // TValue::Choices
  bool Repeatable = false;
};

struct TCmd {
  std::string Name;
  std::string Help;
  std::vector<TOpt> Options;
  bool TakesCommand = false;  // help COMMAND
};

// Skips positionals. An option that accepts no items stays TValue::None; for the others the kind
// comes from the option text alone, so a new option completes properly only if its text is one of
// the known words or a list with bars.
std::vector<TOpt> OptionsOf(const CLI::App& app) {
  std::vector<TOpt> list;
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional()) continue;
    TOpt o;
    for (const std::string& n : opt->get_lnames()) o.Names.push_back("--" + n);
    for (const std::string& n : opt->get_snames()) o.Names.push_back("-" + n);
    o.Help = opt->get_description();
    o.Word = opt->get_option_text();
    o.Repeatable = opt->get_items_expected_max() > 1;
    if (opt->get_items_expected_max() > 0) {
      if (o.Word == kFileValue) {
        o.Value = TValue::File;
      } else if (o.Word == kDirValue) {
        o.Value = TValue::Dir;
      } else if (o.Word == kCountAttached) {
        o.Value = TValue::Attached;
      } else if (o.Word.find('|') != std::string::npos) {
        // A text such as a|b|c gives the Choices a, b and c. The fixed words are compared first,
        // so a bar is looked for only in texts that match none of them.
        o.Value = TValue::Choices;
        std::stringstream words(o.Word);
        for (std::string c; std::getline(words, c, '|');) o.Choices.push_back(c);
      } else {
        o.Value = TValue::Word;
      }
    }
    list.push_back(o);
  }
  return list;
}

struct TModel {
  std::vector<TOpt> Global;
  std::vector<TCmd> Commands;
};

// Nothing is parsed here: o is only what DefineCommandLine asks for. The model holds its own
// copies of the strings, so it can outlive both o and line.
TModel Model() {
  TCliOptions o;
  const auto line = DefineCommandLine(o);
  TModel m;
  m.Global = OptionsOf(*line->App);
  for (const auto& [command, sub] : line->Commands) {
    TCmd c;
    c.Name = sub->get_name();
    c.Help = sub->get_description();
    c.Options = OptionsOf(*sub);
    // The entry listed under TCommand::None is the one whose argument is itself a command name.
    c.TakesCommand = command == TCommand::None;
    m.Commands.push_back(c);
  }
  return m;
}

// The separator is left out while s is still empty, so an empty list gives an empty string and no
// separator leads or trails.
std::string Join(const std::vector<std::string>& words, const char* sep = " ") {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : sep) + w;
  return s;
}

std::vector<std::string> NamesOf(const std::vector<TOpt>& opts) {
  std::vector<std::string> names;
  for (const TOpt& o : opts) names.insert(names.end(), o.Names.begin(), o.Names.end());
  return names;
}

std::vector<std::string> CommandNames(const TModel& m) {
  std::vector<std::string> names;
  for (const TCmd& c : m.Commands) names.push_back(c.Name);
  return names;
}

// Inside single quotes of a shell word.
std::string Quoted(const std::string& s) {
  // A single quote cannot be escaped within single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes it'\''s.
  std::string q;
  for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q;
}

// The options of all commands share one case on $prev, where the first matching branch wins. An
// option name must therefore take the same kind of value in every command that has it.
void Bash(const TModel& m, std::ostream& out) {
  std::vector<TOpt> all = m.Global;
  for (const TCmd& c : m.Commands) all.insert(all.end(), c.Options.begin(), c.Options.end());
  std::vector<std::string> files, dirs, words;
  out << "# bash completion for quentaris-cli: made from the program's own option definitions at build time.\n"
      << "_quentaris_cli() {\n"
      << "  local cur prev words cword split\n"
      << "  _init_completion -s || return\n\n"
      << "  local commands='" << Join(CommandNames(m)) << "'\n"
      << "  local global='" << Join(NamesOf(m.Global)) << "'\n"
      << "  # The value of the option before the cursor.\n"
      << "  case $prev in\n";
  for (const TOpt& o : all) {
    if (o.Value == TValue::File) files.insert(files.end(), o.Names.begin(), o.Names.end());
    if (o.Value == TValue::Dir) dirs.insert(dirs.end(), o.Names.begin(), o.Names.end());
    if (o.Value == TValue::Word) words.insert(words.end(), o.Names.begin(), o.Names.end());
    if (o.Value == TValue::Choices) {
      out << "    " << Join(o.Names, " | ") << ")\n"
          << "      COMPREPLY=($(compgen -W '" << Join(o.Choices) << "' -- \"$cur\"))\n      return\n      ;;\n";
    }
  }
  // Several commands can have the same option. Sorting comes first because std::unique removes
  // only neighbouring duplicates.
  auto unique = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  files = unique(files);
  dirs = unique(dirs);
  words = unique(words);
  if (!files.empty()) out << "    " << Join(files, " | ") << ")\n      _filedir\n      return\n      ;;\n";
  if (!dirs.empty()) out << "    " << Join(dirs, " | ") << ")\n      _filedir -d\n      return\n      ;;\n";
  // A free word has nothing to suggest; returning here keeps option names from being offered in
  // its place.
  if (!words.empty()) out << "    " << Join(words, " | ") << ")\n      return\n      ;;\n";
  out << "  esac\n"
      << "  # --simulate takes its count only after an equals sign.\n"
      << "  [[ $split == true ]] && return\n\n"
      << "  # The command: the first word that is not an option or an option's value.\n"
      << "  local command='' i\n"
      << "  for ((i = 1; i < cword; i++)); do\n"
      << "    case ${words[i]} in\n";
  // Names whose next word is a value, so the loop in the script steps over that value and does not
  // take it for the command: in "--opt v update" it skips v and stops at update. Attached options
  // are left out, as their count is never a word of its own.
  std::vector<std::string> valued = files;
  valued.insert(valued.end(), dirs.begin(), dirs.end());
  valued.insert(valued.end(), words.begin(), words.end());
  for (const TOpt& o : all) {
    if (o.Value == TValue::Choices) valued.insert(valued.end(), o.Names.begin(), o.Names.end());
  }
  out << "      " << Join(unique(valued), " | ") << ") ((i++)) ;;\n"
      << "      -*) ;;\n"
      << "      *)\n        command=${words[i]}\n        break\n        ;;\n"
      << "    esac\n  done\n\n"
      << "  local options=''\n"
      << "  case $command in\n"
      << "    '')\n"
      << "      if [[ $cur != -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n        return\n      fi\n      ;;\n";
  for (const TCmd& c : m.Commands) {
    out << "    " << c.Name << ")\n";
    // Command names are offered as the argument unless the word begins with a dash; then the
    // options below apply.
    if (c.TakesCommand) {
      out << "      if [[ $cur != -* ]]; then\n"
          << "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n        return\n      fi\n";
    }
    out << "      options='" << Join(NamesOf(c.Options)) << "'\n      ;;\n";
  }
  out << "  esac\n"
      << "  COMPREPLY=($(compgen -W \"$global $options\" -- \"$cur\"))\n"
      << "  [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n"
      << "}\n"
      << "complete -F _quentaris_cli quentaris-cli\n";
}

// A zsh description inside [...] of an _arguments option entry.
std::string ZshHelp(const std::string& s) {
  // Brackets, colons and backslashes have a meaning in an _arguments entry, so each gets a
  // backslash: [a:b] becomes \[a\:b\]. Shell quoting comes last, or the backslash it adds would be
  // doubled here.
  std::string q;
  for (const char ch : s) {
    if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') q += '\\';
    q += ch;
  }
  return Quoted(q);
}

// Builds one _arguments entry. Names --opt and -o with the word N and the help H, not repeatable,
// give '(--opt -o)'{--opt,-o}'[H]:N: '.
std::string ZshOptionLine(const TOpt& o) {
  std::string value;
  switch (o.Value) {
    case TValue::None: break;
    case TValue::Word: value = ":" + o.Word + ": "; break;
    case TValue::File: value = ":file:_files"; break;
    case TValue::Dir: value = ":folder:_files -/"; break;
    case TValue::Choices: value = ":" + o.Names[0].substr(2) + ":(" + Join(o.Choices) + ")"; break;
    case TValue::Attached: value = "::count: "; break;
  }
  const std::string help = "[" + ZshHelp(o.Help) + "]";
  const bool alone = o.Names[0] == "--help" || o.Names[0] == "--version";
  // In _arguments, =- demands the value in the same word after the equals sign, and the double
  // colon makes it optional.
  if (o.Value == TValue::Attached) return "'" + o.Names[0] + "=-" + help + value + "'";
  std::string exclusion;
  // "(- *)" tells zsh to offer no other option or argument beside this one. Otherwise an option
  // that may appear once excludes its own names, so the short form is not offered after the long
  // one.
  if (alone) {
    exclusion = "(- *)";
  } else if (!o.Repeatable) {
    exclusion = "(" + Join(o.Names) + ")";
  }
  std::string entry;
  if (o.Names.size() == 1) {
    entry = "'" + exclusion + (o.Repeatable ? "*" : "") + o.Names[0] + help + Quoted(value) + "'";
  } else {
    // The braces must stay outside the quotes, or zsh would not expand them into one entry per
    // name.
    entry = "'" + exclusion + "'" + (o.Repeatable ? "'*'" : "") + "{" + Join(o.Names, ",") + "}'" + help +
            Quoted(value) + "'";
  }
  return entry;
}

void Zsh(const TModel& m, std::ostream& out) {
  out << "#compdef quentaris-cli\n"
      << "# zsh completion for quentaris-cli: made from the program's own option definitions at build time.\n\n"
      << "local -a global commands\nglobal=(\n";
  for (const TOpt& o : m.Global) out << "  " << ZshOptionLine(o) << "\n";
  out << ")\ncommands=(\n";
  for (const TCmd& c : m.Commands) out << "  '" << c.Name << ":" << Quoted(c.Help) << "'\n";
  out << ")\n\n"
      << "local curcontext=$curcontext state line\n"
      << "_arguments -C $global '1:command:->command' '*::options:->options'\n\n"
      << "case $state in\n"
      << "  command)\n    _describe -t commands 'quentaris-cli command' commands\n    ;;\n"
      << "  options)\n    case $words[1] in\n";
  // The '*::' form above narrows $words to the arguments, so $words[1] is the command name in
  // these branches. The global options are repeated in each, which keeps them on offer after the
  // command.
  for (const TCmd& c : m.Commands) {
    out << "      " << c.Name << ")\n        _arguments $global";
    for (const TOpt& o : c.Options) out << " \\\n          " << ZshOptionLine(o);
    if (c.TakesCommand) out << " \\\n          '1:command:(" << Join(CommandNames(m)) << ")'";
    out << "\n        ;;\n";
  }
  out << "    esac\n    ;;\nesac\n";
}

// The script starts by turning file names off, so a file option needs -F to bring them back, while
// -x asks for a value without files. An attached value is treated as none, which offers the bare
// option name.
void FishOption(const TOpt& o, const std::string& condition, std::ostream& out) {
  out << "complete -c quentaris-cli" << condition;
  for (const std::string& n : o.Names) out << (n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1));
  switch (o.Value) {
    case TValue::None: case TValue::Attached: break;
    case TValue::Word: out << " -x"; break;
    case TValue::File: out << " -r -F"; break;
    case TValue::Dir: out << " -x -a '(__fish_complete_directories (commandline -ct))'"; break;
    case TValue::Choices: out << " -x -a '" << Join(o.Choices) << "'"; break;
  }
  out << " -d '" << Quoted(o.Help) << "'\n";
}

void Fish(const TModel& m, std::ostream& out) {
  const std::string names = Join(CommandNames(m));
  out << "# fish completion for quentaris-cli: made from the program's own option definitions at build time.\n"
      << "complete -c quentaris-cli -f\n";
  for (const TCmd& c : m.Commands) {
    // The condition fails once any command is on the line, so a second one is not suggested.
    out << "complete -c quentaris-cli -n 'not __fish_seen_subcommand_from " << names << "' -a " << c.Name
        << " -d '" << Quoted(c.Help) << "'\n";
  }
  for (const TOpt& o : m.Global) FishOption(o, "", out);
  for (const TCmd& c : m.Commands) {
    const std::string condition = " -n '__fish_seen_subcommand_from " + c.Name + "'";
    for (const TOpt& o : c.Options) {
      // A command's own --help is left out; global options are written without a condition and
      // stay on offer after a command.
      if (o.Names[0] != "--help") FishOption(o, condition, out);
    }
    if (c.TakesCommand) {
      out << "complete -c quentaris-cli -n '__fish_seen_subcommand_from " << c.Name << "' -a '" << names
          << "'\n";
    }
  }
}

// `word` -> bold in roff; dashes escaped.
std::string Roff(const std::string& text) {
  // Backticks switch bold on and off, so they must come in pairs or the rest stays bold. `a-b`
  // becomes \fBa\-b\fR.
  std::string r;
  bool bold = false;
  for (const char ch : text) {
    if (ch == '`') {
      r += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else if (ch == '-') {
      r += "\\-";
    } else {
      r += ch;
    }
  }
  return r;
}

// Marker lines must match exactly; any other line is copied as it is. The result is gathered in
// memory first, so an input that cannot be opened leaves outPath untouched.
bool Man(const char* in, const char* outPath) {
  std::ifstream src(in);
  std::ostringstream out;
  if (!src) return false;
  for (std::string line; std::getline(src, line);) {
    if (line == ".\\\" generated: exit status") {
      for (const TExitCodeText& c : ExitCodeTexts()) {
        std::string text = Roff(c.Text);
        // std::toupper is defined only for unsigned char values and EOF, hence the cast before the
        // call.
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        out << ".TP\n.B " << c.Code << "\n" << text << ".\n";
      }
    } else if (line == ".\\\" generated: examples") {
      for (const TExample& e : Examples()) {
        out << ".TP\n.B quentaris\\-cli " << Roff(e.Command) << "\n" << Roff(e.Text) << "\n";
      }
    } else {
      out << line << '\n';
    }
  }
  std::ofstream dst(outPath, std::ios::trunc);
  dst << out.str();
  // Flushing before the state is tested lets a failed write show in the result.
  return static_cast<bool>(dst.flush());
}

// For the completion test: each command's options, one line per command ("-" for the global ones).
void Options(const TModel& m, std::ostream& out) {
  out << "commands " << Join(CommandNames(m)) << "\n- " << Join(NamesOf(m.Global)) << "\n";
  for (const TCmd& c : m.Commands) out << c.Name << " " << Join(NamesOf(c.Options)) << "\n";
  // These lines name an option by its first name only and cover the commands' own options, not the
  // global ones.
  for (const TCmd& c : m.Commands) {
    for (const TOpt& o : c.Options) {
      if (o.Value == TValue::File) out << "file " << c.Name << " " << o.Names[0] << "\n";
      if (o.Value == TValue::Dir) out << "dir " << c.Name << " " << o.Names[0] << "\n";
    }
  }
}

}  // namespace

// Returns 0 when the output was written, 1 when a file could not be read or written, and 2 for
// wrong arguments. An unknown kind returns before the output is opened, so an existing file keeps
// its content.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const TModel m = Model();
  if (args.size() == 3 && args[0] == "man") return Man(argv[2], argv[3]) ? 0 : 1;
  if (args.size() != 2) {
    std::cerr << "usage: quentaris_cli_docs bash|zsh|fish|options OUT | man IN OUT\n";
    return 2;
  }
  std::ostringstream text;
  if (args[0] == "bash") {
    Bash(m, text);
  } else if (args[0] == "zsh") {
    Zsh(m, text);
  } else if (args[0] == "fish") {
    Fish(m, text);
  } else if (args[0] == "options") {
    Options(m, text);
  } else {
    return 2;
  }
  std::ofstream dst(args[1], std::ios::trunc);
  dst << text.str();
  return dst.flush() ? 0 : 1;
}
