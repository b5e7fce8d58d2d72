// The service unit's own command line, read from the unit file, run against simulated devices with the shipped
// example configuration, stopped as systemctl stop does, and started again as Restart= does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "HistoryStore.h"
#include "ServiceKit.h"

namespace quentaris::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The values of a key in the unit's [Service] section, in order.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  std::vector<std::string> values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = fs::path(::testing::TempDir()) / "quentaris-service-unit";
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir / "etc");
    fs::create_directories(m_Dir / "tmp");
  }
  void TearDown() override { fs::remove_all(m_Dir); }

  // The unit's words with this machine's paths in place of the installed ones.
  std::string Local(const std::string& text) const {
    std::string s = Replace(text, "/usr/bin/quentaris-cli", QUENTARIS_CLI_PATH);
    s = Replace(s, "/etc/quentaris", (m_Dir / "etc").string());
    s = Replace(s, "/var/lib/quentaris", (m_Dir / "state" / "quentaris").string());
    s = Replace(s, "%S", (m_Dir / "state").string());
    s = Replace(s, "%i", "line7");
    return s;
  }

  fs::path m_Dir;
};

TEST_F(ServiceUnitTest, TheUnitsCommandLineRunsTheStationAsConfiguredStopsAndContinues) {
  const TRun help = RunWithInput({QUENTARIS_CLI_PATH, "station", "--help"}, "");
  if (help.Output.find("--append") == std::string::npos) {
    GTEST_SKIP() << "this quentaris-cli has no station --append yet, which the unit's command line uses";
  }
  const std::string unit = ReadFile(QUENTARIS_STATION_UNIT);
  const std::vector<std::string> exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u) << unit;
  const std::vector<std::string> argv = Words(Local(exec[0]));
  ASSERT_FALSE(argv.empty());
  ASSERT_EQ(argv[0], QUENTARIS_CLI_PATH);

  // What systemd does before the start: the state folders, the unit's environment.
  for (const std::string& line : UnitValues(unit, "StateDirectory")) {
    for (const std::string& dir : Words(line)) fs::create_directories(m_Dir / "state" / Local(dir));
  }
  std::vector<std::string> environment;
  for (const std::string& line : UnitValues(unit, "Environment")) environment.push_back(Local(line));
  std::vector<std::string> killSignal = UnitValues(unit, "KillSignal");
  ASSERT_EQ(killSignal, std::vector<std::string>{"SIGTERM"});

  // The shipped example configuration, for instance line7, with two simulated devices.
  std::string conf = Replace(ReadFile(QUENTARIS_STATION_EXAMPLE), "station-example", "station-line7");
  conf = Local(conf) + "simulate = 2\n";
  std::ofstream(m_Dir / "etc" / "station-line7.conf") << conf;
  const fs::path state = m_Dir / "state" / "quentaris";
  const fs::path report = state / "station-line7" / "report.csv";
  const fs::path events = state / "station-line7" / "events.jsonl";
  const fs::path metrics = state / "metrics" / "station-line7.prom";

  const auto rows = [&report] {
    std::istringstream in(ReadFile(report));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(",updated,0,") != std::string::npos ? 1 : 0;
    return n;
  };
  for (int run = 1; run <= 2; ++run) {
    // Simulated devices are kept between runs: the second run gets new ones, as a line plugs new devices.
    fs::remove(state / "simulated" / "devices.json");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const std::string& e : environment) ::putenv(::strdup(e.c_str()));
      ::setenv("QUENTARIS_SIM_QUICK", "1", 1);
      ::setenv("TEMP", (m_Dir / "tmp").c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Both devices updated (the report, which counts on over the restart), and the metrics written after that
    // (at most a second later; their counters begin at 0 in each process).
    const std::string counted = "outcome=\"updated\",exit_code=\"0\"} 2";
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !(rows() == 2 * run && ReadFile(metrics).find(counted) != std::string::npos); ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ended) << "run " << run << " ended by itself: " << status;
    ASSERT_EQ(rows(), 2 * run) << ReadFile(report);
    // systemctl stop.
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }

  // As configured: two jobs (both devices in their stages before either outcome), events in their file, the
  // metrics under the instance's name, the history in the state folder.
  std::vector<json> lines;
  std::istringstream in(ReadFile(events));
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  std::set<std::string> staged;
  int outcomes = 0;
  int summaries = 0;
  for (const json& e : lines) {
    if (e["event"] == "stage" && outcomes == 0) staged.insert(e["usb_serial"].get<std::string>());
    if (e["event"] == "outcome") ++outcomes;
    if (e["event"] == "summary") ++summaries;
  }
  EXPECT_EQ(staged.size(), 2u);
  EXPECT_EQ(outcomes, 4);
  EXPECT_EQ(summaries, 2);
  const std::string text = ReadFile(metrics);
  EXPECT_NE(text.find("quentaris_station_running{station=\"line7\"} 0"), std::string::npos) << text;
  // Simulated devices' attempts are kept in the simulated runs' own history there.
  std::vector<THistoryEntry> attempts;
  std::string error;
  const auto store = THistoryStore::Open((state / "simulated" / "history.sqlite3").string(), error, false);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->Read(attempts, error)) << error;
  EXPECT_EQ(attempts.size(), 4u);
  for (const THistoryEntry& e : attempts) EXPECT_EQ(e.Outcome, "success") << e.Detail;
}

}  // namespace
}  // namespace quentaris::test
