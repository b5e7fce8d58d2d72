// The station's metrics as a site sees them: Debian's node_exporter serves the station's .prom file over HTTP,
// Prometheus' own tools read the scrape, and its values agree with the station's report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "ServiceKit.h"

namespace quentaris::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A port nobody listens on now; node_exporter takes it a moment later (a clash shows as its early end).
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
  // chose. If either call fails, the result stays 0.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// Starts the program in the background and returns at once, so the caller owns the pid and must
// reap it. The entries of env are added to the inherited environment. A program that cannot be
// executed shows only as a child that exits with 127.
pid_t Start(const std::vector<std::string>& argv, const fs::path& log, const std::map<std::string, std::string>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // O_TRUNC starts the log anew, so after several attempts the log holds the last one's output.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // execvp takes an array ended by a null pointer. The pointers borrow the strings of argv,
    // which outlive the call.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Owns the working folder and both child processes. A pid of 0 means there is nothing to stop, so
// code that has reaped a child sets its pid back to 0.
class NodeExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = fs::path(::testing::TempDir()) / "quentaris-service-node-exporter";
    // The folder's name is fixed, so leftovers of an interrupted run go first; an old .prom file
    // would otherwise be scraped as this run's.
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir / "metrics");
    fs::create_directories(m_Dir / "tmp");
  }
  void TearDown() override {
    for (const pid_t pid : {m_Station, m_Exporter}) {
      // kill takes 0 as the caller's own process group and -1 as every process it may signal, so
      // only real pids pass.
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(m_Dir);
  }

  TRun Scrape() const {
    // With -f an HTTP error gives a non-zero exit. RunWithInput joins standard error to the
    // output, so -s keeps curl's progress meter out of the text to be parsed, while -S still lets
    // error messages through.
    return RunWithInput({"curl", "-sSf", "--max-time", "10", "http://127.0.0.1:" + std::to_string(m_Port) + "/metrics"},
                        "");
  }

  // node_exporter with only its textfile collector, on the metrics folder.
  void StartExporter() {
    // A new port is tried only when the exporter ended early. Each attempt polls up to 300 times
    // with 100 ms pauses, so for at least 30 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_Port = FreePort();
      m_Exporter = Start({"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(m_Port),
                          "--collector.disable-defaults", "--collector.textfile",
                          "--collector.textfile.directory=" + (m_Dir / "metrics").string()},
                         m_Dir / "exporter.log", {});
      for (int i = 0; i < 300; ++i) {
        // This call also reaps the ended child, so the pid is cleared lest TearDown signal a
        // process that has since received the same number.
        if (::waitpid(m_Exporter, nullptr, WNOHANG) == m_Exporter) {
          m_Exporter = 0;
          break;
        }
        if (Scrape().Exit == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Still running but not serving: another port would not help, and TearDown stops this
      // process.
      if (m_Exporter > 0) break;
    }
    FAIL() << "node_exporter did not serve: " << ReadFile(m_Dir / "exporter.log");
  }

  fs::path m_Dir;
  int m_Port = 0;
  pid_t m_Exporter = 0;
  pid_t m_Station = 0;
};

// Adds up the samples of that name over all label sets. An absent name gives 0 rather than a test
// failure, unlike SampleValue, so it can be polled before the metrics appear.
double Total(const std::vector<TSample>& samples, const std::string& name) {
  double sum = 0;
  for (const TSample& s : samples) sum += s.Name == name ? s.Value : 0;
  return sum;
}

TEST_F(NodeExporterTest, TheScrapedMetricsAgreeWithTheStationsReport) {
  // FAIL leaves only StartExporter; this macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(StartExporter());
  const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One device of each outcome: updated, failed in its auxiliary controller, up to date, the other variant.
  const fs::path schedule = m_Dir / "schedule.txt";
  // The temporary stream closes at the end of the statement, so the schedule is complete on disk
  // before the station starts.
  std::ofstream(schedule) << "0 plug 1 restart=0.15\n0 plug 2 restart=0.15 fault=aux-verify\n"
                             "0 plug 3 version=V2.81\n0 plug 4 variant=TQ-650\n";
  const fs::path report = m_Dir / "report.json";
  m_Station = Start({QUENTARIS_CLI_PATH, "--simulate", "station", "--schedule", schedule.string(), "--jobs", "2",
                     "--report", report.string(), "--metrics", (m_Dir / "metrics" / "station.prom").string(),
                     "--instance", "line-7"},
                    m_Dir / "station.log",
                    {{"QUENTARIS_SIM_QUICK", "1"}, {"XDG_STATE_HOME", m_Dir.string()}, {"TEMP", (m_Dir / "tmp").string()}});

  // Every device got its outcome in the report, and the scrape counts them all (written at most a second later).
  std::vector<TSample> running;
  for (int i = 0; i < 600; ++i) {
    const std::string text = ReadFile(report);
    // A report that is missing, empty or half written is not valid JSON, and the loop just tries
    // again.
    if (json::accept(text) && json::parse(text)["attempts"].size() == 4) {
      const TRun scrape = Scrape();
      ASSERT_EQ(scrape.Exit, 0) << scrape.Output;
      running = ParseMetrics(scrape.Output);
      if (Total(running, "quentaris_station_attempts_total") == 4) break;
    }
    ASSERT_NE(::waitpid(m_Station, nullptr, WNOHANG), m_Station) << ReadFile(m_Dir / "station.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop also ends when its tries run out, so the total is checked once more.
  ASSERT_EQ(Total(running, "quentaris_station_attempts_total"), 4) << ReadFile(m_Dir / "station.log");
  const TLabels station{{"station", "line-7"}};
  EXPECT_EQ(SampleValue(running, "quentaris_station_running", station), 1);
  EXPECT_EQ(SampleValue(running, "quentaris_station_devices_present", station), 4);
  EXPECT_EQ(SampleValue(running, "node_textfile_scrape_error", {}), 0);

  ::kill(m_Station, SIGTERM);
  int status = 0;
  // Waiting for the end first means the next scrape reads the file as the station left it; the
  // exporter goes on serving it.
  ASSERT_EQ(::waitpid(m_Station, &status, 0), m_Station);
  m_Station = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11) << ReadFile(m_Dir / "station.log");  // the auxiliary controller's failure

  const TRun scrape = Scrape();
  ASSERT_EQ(scrape.Exit, 0) << scrape.Output;
  // Prometheus' linter on the whole scrape: the format and the naming conventions.
  const TRun lint = RunWithInput({"promtool", "check", "metrics"}, scrape.Output);
  EXPECT_EQ(lint.Exit, 0) << lint.Output;
  const std::vector<TSample> samples = ParseMetrics(scrape.Output);
  EXPECT_EQ(SampleValue(samples, "quentaris_station_running", station), 0);
  EXPECT_EQ(SampleValue(samples, "quentaris_station_devices_updating", station), 0);
  EXPECT_EQ(SampleValue(samples, "node_textfile_scrape_error", {}), 0);

  // The report, row by row, against the counters and the histogram.
  const json doc = json::parse(ReadFile(report));
  std::map<std::pair<std::string, int>, int> attempts;
  std::map<std::string, int> ran;
  std::map<std::string, double> seconds;
  for (const json& row : doc["attempts"]) {
    const std::string outcome = row["outcome"];
    ++attempts[{outcome, row["exit_code"].get<int>()}];
    // Rows without a result code stay out of the expected histogram, though they count as
    // attempts.
    if (!row["result_code"].is_null()) {
      ++ran[outcome];
      seconds[outcome] += row["duration_s"].get<double>();
    }
  }
  EXPECT_EQ(attempts, (std::map<std::pair<std::string, int>, int>{
                          {{"updated", 0}, 1}, {{"failed", 11}, 1}, {{"up-to-date", 0}, 1}, {{"skipped", 0}, 1}}));
  for (const auto& [key, n] : attempts) {
    EXPECT_EQ(SampleValue(samples, "quentaris_station_attempts_total",
                          {{"station", "line-7"}, {"outcome", key.first}, {"exit_code", std::to_string(key.second)}}),
              n)
        << key.first;
  }
  // The loop above checks only pairs found in the report; the total also catches a count under any
  // other labels.
  EXPECT_EQ(Total(samples, "quentaris_station_attempts_total"), 4);
  for (const auto& [outcome, n] : ran) {
    const TLabels labels{{"station", "line-7"}, {"outcome", outcome}};
    EXPECT_EQ(SampleValue(samples, "quentaris_station_update_duration_seconds_count", labels), n) << outcome;
    // The tolerance grows with the rows summed: one attempt allows 0.002 s, two allow 0.004 s.
    EXPECT_NEAR(SampleValue(samples, "quentaris_station_update_duration_seconds_sum", labels), seconds[outcome],
                0.002 * n)
        << outcome;
  }
  EXPECT_EQ(SampleValue(samples, "quentaris_station_carried_firmware_info",
                        {{"station", "line-7"}, {"carried_version", doc["carried_version"].get<std::string>()}}),
            1);
  const double lastSuccess = SampleValue(samples, "quentaris_station_last_success_timestamp_seconds", station);
  // Rounding down admits a timestamp in whole seconds: with a start at 100.7, a success at 100.9
  // written as 100 still passes.
  EXPECT_GE(lastSuccess, std::floor(started));
  EXPECT_LE(lastSuccess, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_EQ(SampleValue(samples, "quentaris_station_report_write_failures_total", station), 0);
  EXPECT_EQ(SampleValue(samples, "quentaris_station_events_dropped_total", station), 0);
}

}  // namespace
}  // namespace quentaris::test
