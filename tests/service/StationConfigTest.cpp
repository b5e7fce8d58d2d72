// The station's configuration file: the keys it takes, the errors it names, and the command line winning over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CliApp.h"
#include "StationConfig.h"

namespace quentaris::cli {
namespace {

TEST(StationConfigTest, TakesTheDocumentedKeysWithCommentsAndBlankLines) {
  std::istringstream in(
      "# line 1, fixture A\n"
      "\n"
      "jobs = 4\n"
      "   ports=1-1.2, 1-1.3 2-4\n"
      "force = yes\n"
      "report = /var/lib/quentaris/station-a/report.csv\n"
      "metrics = /var/lib/quentaris/metrics/station-a.prom\n"
      "events = /var/lib/quentaris/station-a/events.jsonl\n"
      "\t# indented comment\n"
      "instance = line-1\n"
      "link = tty\n"
      "simulate = 3\n");
  TStationConfig c;
  std::string error;
  ASSERT_TRUE(ParseStationConfig(in, "a.conf", c, error)) << error;
  EXPECT_EQ(c.Jobs, 4);
  EXPECT_EQ(c.Ports, (std::vector<std::string>{"1-1.2", "1-1.3", "2-4"}));
  EXPECT_EQ(c.Force, true);
  EXPECT_EQ(c.Report, "/var/lib/quentaris/station-a/report.csv");
  EXPECT_EQ(c.Metrics, "/var/lib/quentaris/metrics/station-a.prom");
  EXPECT_EQ(c.Events, "/var/lib/quentaris/station-a/events.jsonl");
  EXPECT_EQ(c.Instance, "line-1");
  EXPECT_EQ(c.Link, "tty");
  EXPECT_EQ(c.Simulate, 3);

  // A byte-order mark, as some editors write at the start of a UTF-8 file, is no part of the first key.
  std::istringstream marked("\xEF\xBB\xBFjobs = 3\nevents = /srv/e#1.jsonl\n");
  ASSERT_TRUE(ParseStationConfig(marked, "m.conf", c, error)) << error;
  EXPECT_EQ(c.Jobs, 3);
  EXPECT_EQ(c.Events, "/srv/e#1.jsonl");  // a '#' inside a value, not after it, is the value's
  std::istringstream markedComment("\xEF\xBB\xBF# line 1\njobs = 5\n");
  ASSERT_TRUE(ParseStationConfig(markedComment, "m.conf", c, error)) << error;
  EXPECT_EQ(c.Jobs, 5);

  std::istringstream empty("# nothing set\n\n");
  ASSERT_TRUE(ParseStationConfig(empty, "b.conf", c, error)) << error;
  EXPECT_FALSE(c.Jobs || c.Ports || c.Force || c.Report || c.Metrics || c.Events || c.Instance);
}

TEST(StationConfigTest, AWrongKeyOrValueNamesTheFileAndLine) {
  struct Case {
    const char* Text;
    const char* Error;
  };
  const Case cases[] = {
      {"jobs = 2\njbos = 3\n", "s.conf:2: unknown key \"jbos\""},
      {"jobs = 0\n", "s.conf:1: jobs takes a number from 1 to 64"},
      {"jobs = 65\n", "s.conf:1: jobs takes a number from 1 to 64"},
      {"jobs = two\n", "s.conf:1: jobs takes a number from 1 to 64"},
      {"# c\nforce = maybe\n", "s.conf:2: force takes yes or no"},
      {"ports = 1-1.2 1.2\n", "s.conf:1: ports takes USB port paths like 1-1.2, not 1.2"},
      {"report = report.csv\n", "s.conf:1: report takes an absolute path"},
      {"report = /var/lib/r.txt\n", "s.conf:1: report takes a file name ending in .csv or .json"},
      // node_exporter would skip a file of any other name without a word.
      {"metrics = /var/lib/m.txt\n", "s.conf:1: metrics takes a file name ending in .prom"},
      {"events = events.jsonl\n", "s.conf:1: events takes an absolute path"},
      {"instance = line 1\n", "s.conf:1: instance takes a name of letters"},
      {"link = usb\n", "s.conf:1: link takes ftdi, tty or sim"},
      {"jobs 2\n", "s.conf:1: expected KEY = VALUE, got \"jobs 2\""},
      {"jobs = 2\n\njobs = 3\n", "s.conf:3: \"jobs\" is set twice"},
      // '#' starts a comment line only; after a value the message says where a comment goes.
      {"jobs = 2 # two fixtures\n",
       "s.conf:1: jobs takes a number from 1 to 64; a comment (#) goes on a line of its own"},
      {"ports = 1-1.2 # left\n",
       "s.conf:1: ports takes USB port paths like 1-1.2, not #; a comment (#) goes on a line"},
      // A path would take it silently: refused all the same.
      {"events = /srv/e.jsonl # line 1\n",
       "s.conf:1: events takes no comment after its value; a comment (#) goes on a line of its own"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.Text);
    TStationConfig config;
    std::string error;
    EXPECT_FALSE(ParseStationConfig(in, "s.conf", config, error)) << c.Text;
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Text << " gave: " << error;
  }
}

class StationConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test: CTest runs the tests of this file side by side.
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-service-config-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (m_Dir / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // The options as the command line gives them, with the file's values for the rest.
  TCliOptions Merged(const std::vector<std::string>& args) {
    TCliOptions o;
    std::ostringstream out;
    std::ostringstream err;
    int exit = 0;
    EXPECT_TRUE(ParseCliArguments(args, o, out, err, exit)) << err.str();
    TStationConfig c;
    std::string error;
    EXPECT_TRUE(LoadStationConfig(o.ConfigPath, c, error)) << error;
    ApplyStationConfig(c, o);
    return o;
  }

  std::filesystem::path m_Dir;
};

TEST_F(StationConfigFileTest, OptionsOnTheCommandLineWinOverTheFile) {
  const std::string conf = Write("station-line7.conf",
                                 "jobs = 2\nports = 1-1.1\nforce = no\nreport = /srv/r.csv\n"
                                 "metrics = /srv/m.prom\nevents = /srv/e.jsonl\nsimulate = 2\n");
  // Only the file.
  TCliOptions o = Merged({"station", "--config", conf});
  EXPECT_EQ(o.Jobs, 2);
  EXPECT_EQ(o.Ports, std::vector<std::string>{"1-1.1"});
  EXPECT_FALSE(o.Force);
  EXPECT_EQ(o.ReportPath, "/srv/r.csv");
  EXPECT_EQ(o.MetricsPath, "/srv/m.prom");
  EXPECT_EQ(o.EventsPath, "/srv/e.jsonl");
  EXPECT_EQ(o.Simulate, 2);
  EXPECT_EQ(StationInstance(o), "line7");

  // Each option given wins; the rest still comes from the file.
  o = Merged({"--simulate=5", "station", "--config", conf, "-j", "3", "--port", "2-1", "--force", "--report",
              "/tmp/x.json", "--metrics", "/tmp/x.prom", "--instance", "bench-2"});
  EXPECT_EQ(o.Jobs, 3);
  EXPECT_EQ(o.Ports, std::vector<std::string>{"2-1"});
  EXPECT_TRUE(o.Force);
  EXPECT_EQ(o.ReportPath, "/tmp/x.json");
  EXPECT_EQ(o.MetricsPath, "/tmp/x.prom");
  EXPECT_EQ(o.EventsPath, "/srv/e.jsonl");
  EXPECT_EQ(o.Simulate, 5);
  EXPECT_EQ(StationInstance(o), "bench-2");

  // --events (standard output) takes the place of the file's events file.
  o = Merged({"station", "--config", conf, "--events"});
  EXPECT_TRUE(o.Events);
  EXPECT_EQ(o.EventsPath, "");
}

TEST_F(StationConfigFileTest, TheProgramRefusesABadFileAtStartNamingIt) {
  const std::string conf = Write("station-bad.conf", "jobs = 2\nmetrics = /srv/m.txt\n");
  const std::string missing = (m_Dir / "station-none.conf").string();
  // Not readable by this user (the root user reads it all the same: that case is left out then).
  const std::string closed = Write("station-closed.conf", "jobs = 2\n");
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  struct Case {
    std::vector<std::string> Args;
    std::string Error;
  };
  std::vector<Case> cases = {
      {{"--simulate", "station", "--config", conf}, conf + ":2: metrics takes a file name ending in .prom"},
      {{"--simulate", "station", "--config", missing},
       "cannot read the configuration " + missing + ": No such file or directory"},
      {{"--simulate", "station", "--config", m_Dir.string()}, "it is a folder"},
      {{"--simulate", "station", "--metrics", "/srv/m.txt"}, "--metrics needs a file name ending in .prom"},
      // The same names as instance = in the file takes.
      {{"--simulate", "station", "--instance", "line 1"},
       "--instance takes a name of letters, digits and - _ . @ : (at most 64), not \"line 1\""},
  };
  if (geteuid() != 0) {
    cases.push_back({{"--simulate", "station", "--config", closed},
                     "cannot read the configuration " + closed + ": Permission denied"});
  }
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    TCliEnv env;
    env.Out = &out;
    env.Err = &err;
    env.In = &in;
    EXPECT_EQ(RunCli(c.Args, env), ExitUsage) << err.str();
    EXPECT_NE(err.str().find(c.Error), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace quentaris::cli
