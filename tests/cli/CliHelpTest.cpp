// quentaris-cli's words about itself: help, usage mistakes and their suggestions, the guide's exit codes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "CliFixture.h"
#include "CliParser.h"
#include "ExitCodes.h"

namespace quentaris::cli {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every command's help shows the values in words, the global options and the usage as typed; help COMMAND
// shows the same text.
TEST_F(CliTest, EachCommandsHelpHasWordsGlobalOptionsAndUsage) {
  TCliOptions o;
  const auto line = DefineCommandLine(o);
  for (const auto& [command, sub] : line->Commands) {
    const std::string name = sub->get_name();
    ASSERT_EQ(Run({name, "--help"}), ExitOk) << name << Err.str();
    const std::string help = Out.str();
    EXPECT_TRUE(Has(help, "Usage: quentaris-cli " + name)) << help;
    EXPECT_TRUE(Has(help, "Global options:\n")) << help;
    EXPECT_TRUE(Has(help, "--simulate[=N] ")) << help;
    EXPECT_TRUE(Has(help, "--trace FILE ")) << help;
    EXPECT_TRUE(Has(help, "--link ftdi|tty|sim ")) << help;
    for (const char* notation : {"TEXT", "INT", "[1 - 64]", "REQUIRED", "Excludes:"}) {
      EXPECT_FALSE(Has(help, notation)) << name << " help shows " << notation << ":\n" << help;
    }
    ASSERT_EQ(Run({"help", name}), ExitOk) << name << Err.str();
    EXPECT_EQ(Out.str(), help) << name;
  }
  EXPECT_EQ(Run({"read", "--help"}), ExitOk);
  EXPECT_TRUE(Has(Out.str(), "Usage: quentaris-cli read --out DIR [OPTIONS]")) << Out.str();
  EXPECT_TRUE(Has(Out.str(), "quentaris-cli read --serial 100001 --out dumps")) << Out.str();
}

// The program's help names every command, the examples and every exit code; without a command the same
// text goes to standard error with the reason, and the exit code is a usage error's.
TEST_F(CliTest, ProgramHelpListsCommandsExamplesAndExitCodes) {
  ASSERT_EQ(Run({"--help"}), ExitOk);
  const std::string help = Out.str();
  for (const char* command : {"list", "info", "update", "verify", "read", "station", "history", "help"}) {
    EXPECT_TRUE(Has(help, "\n  " + std::string(command) + " ")) << command << "\n" << help;
  }
  for (const TExample& e : Examples()) EXPECT_TRUE(Has(help, "quentaris-cli " + std::string(e.Command) + "\n"));
  for (const TExitCodeText& c : ExitCodeTexts()) {
    EXPECT_TRUE(Has(help, (c.Code < 10 ? "   " : "  ") + std::to_string(c.Code) + "  " + c.Short + "\n"))
        << c.Code;
  }
  ASSERT_EQ(Run({"help"}), ExitOk);
  EXPECT_EQ(Out.str(), help);
  EXPECT_EQ(Run({}), ExitUsage);
  EXPECT_EQ(Out.str(), "");
  EXPECT_EQ(Err.str(), "quentaris-cli: a command is required\n\n" + help);
  EXPECT_EQ(Run({"--json"}), ExitUsage);
  EXPECT_EQ(Doc()["error"]["message"], "a command is required");
}

// A mistake gets its own message and, where one is near, what was meant; nothing reaches the device.
TEST_F(CliTest, UsageMistakesSayWhatWasMeant) {
  struct Case {
    std::vector<std::string> Args;
    const char* Says;
  };
  const Case cases[] = {
      {{"update", "--serail", "100001"}, "unknown option \"--serail\" for update; did you mean \"--serial\"?"},
      {{"--jsno", "list"}, "unknown option \"--jsno\"; did you mean \"--json\"?"},
      {{"list", "--al"}, "unknown option \"--al\" for list (see quentaris-cli list --help)"},
      {{"read", "--out", "d", "--froce"}, "unknown option \"--froce\" for read; did you mean \"--force\"?"},
      {{"update", "100002"}, "unexpected \"100002\"; did you mean --serial 100002?"},
      {{"verify", "--all", "100002"}, "did you mean --serial 100002?"},
      {{"--simulate=", "list"}, "--simulate= has no count: --simulate alone simulates one device"},
      {{"--simulate=two", "list"}, "--simulate=two: the count of simulated devices is a number from 1 to 64"},
      {{"--simulate=65", "list"}, "--simulate=65: the count"},
      {{"--simulate=0", "list"}, "--simulate=0: the count"},
      {{"frob"}, "unknown command \"frob\". The commands are list, info, update, verify, read, station and "
                 "history; quentaris-cli help COMMAND explains one."},
      {{"help", "frob"}, "help: unknown command \"frob\". The commands are"},
      {{"read", "--out"}, "--out needs DIR"},
      {{"update", "--serial", "--all"}, "--serial needs N before --all"},
      {{"--link"}, "--link needs ftdi|tty|sim"},
  };
  Bus->Plug(Model(2));
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.Args), ExitUsage) << c.Says;
    EXPECT_TRUE(Has(Err.str(), c.Says)) << c.Says << "\n" << Err.str();
  }
  EXPECT_EQ(Bus->Devices()[0]->Restarts(), 0);
  // "--serial --help" is a call for help, not the serial number "--help".
  EXPECT_EQ(Run({"update", "--serial", "--help"}), ExitOk);
  EXPECT_TRUE(Has(Out.str(), "Usage: quentaris-cli update")) << Out.str();
  EXPECT_EQ(Bus->Devices()[0]->Restarts(), 0);
  // What the messages tell the user to run works.
  EXPECT_EQ(Run({"help", "update"}), ExitOk);
  EXPECT_EQ(Run({"list", "--help"}), ExitOk);
  EXPECT_EQ(Run({"update", "--serial", "100002", "--yes"}), ExitOk) << Err.str();
}

// The examples of --help and the man page run as shown (the station runs until stopped: not here).
TEST_F(CliTest, ExamplesRunAsShown) {
  Bus->Plug(Model(1));
  std::filesystem::current_path(m_Dir);
  for (const TExample& e : Examples()) {
    std::vector<std::string> args;
    std::istringstream words(e.Command);
    for (std::string w; words >> w;) args.push_back(w);
    if (args[0] == "station") continue;
    const int rc = Run(args);
    EXPECT_EQ(rc, ExitOk) << e.Command << "\n" << Out.str() << Err.str();
  }
  EXPECT_TRUE(std::filesystem::exists(m_Dir / "dumps" / "100001-main.hex"));
}

// The guide's exit-code table is the program's, row by row.
TEST(CliGuide, ListsEveryExitCodeAsTheProgramDoes) {
  std::ifstream in(QUENTARIS_DOCS_DIR "/cli.md");
  ASSERT_TRUE(in) << QUENTARIS_DOCS_DIR;
  std::map<int, std::string> rows;
  const std::regex row(R"(^\| (\d+) \| (.*) \|$)");
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "## Exit codes") inTable = true;
    std::smatch m;
    if (inTable && std::regex_match(line, m, row)) rows[std::stoi(m[1])] = m[2];
  }
  ASSERT_EQ(rows.size(), ExitCodeTexts().size());
  for (const TExitCodeText& c : ExitCodeTexts()) EXPECT_EQ(rows[c.Code], c.Text) << c.Code;
  int expected = 0;
  for (const TExitCodeText& c : ExitCodeTexts()) EXPECT_EQ(c.Code, expected++);
}

}  // namespace
}  // namespace quentaris::cli
