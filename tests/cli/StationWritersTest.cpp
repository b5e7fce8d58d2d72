// The real station's writers under a disk that fills up or stalls and a reader that stops reading: every
// outcome kept until it is written, and a stop that ends within a bounded time saying what was not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitReport = 16;

// The program as a child process: standard error read as it comes, standard output read or left unread.
class TProgram {
 public:
  struct TStart {
    std::vector<std::string> Args;
    std::vector<std::string> Env;  // "KEY=value", beside the test's own environment
    rlim_t FileSizeLimit = RLIM_INFINITY;
    bool ReadOut = true;  // false: standard output is the smallest pipe, and nobody reads it
  };

  TProgram() = default;
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;
  ~TProgram() {
    if (m_Pid > 0 && !m_Ended) {
      ::kill(m_Pid, SIGKILL);
      ::waitpid(m_Pid, nullptr, 0);
    }
    for (int fd : {m_Out, m_Err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Start(const TStart& s) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    if (!s.ReadOut) ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    std::vector<std::string> argv{QUENTARIS_CLI_PATH};
    argv.insert(argv.end(), s.Args.begin(), s.Args.end());
    // The test's own environment, each variable given here in place of the inherited one.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(s.Env.begin(), s.Env.end(), [&](const std::string& v) { return v.rfind(key, 0) == 0; })) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), s.Env.begin(), s.Env.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const rlimit size{s.FileSizeLimit, RLIM_INFINITY};
    m_Pid = ::fork();
    if (m_Pid == 0) {
      // Only async-signal-safe calls here.
      const int in = ::open("/dev/null", O_RDONLY);
      if ((s.FileSizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &size) != 0) || in < 0 ||
          ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) {
        _exit(127);
      }
      ::execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    m_Out = out[0];
    m_Err = err[0];
    m_ReadOut = s.ReadOut;
    return m_Pid > 0;
  }

  // Reads the output until standard error holds text; false when it did not within the time.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Err.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !Pump(100ms)) return Err.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the end, reading the output meanwhile; false when it did not end in time (it is killed then).
  bool Wait(std::chrono::milliseconds timeout, int& status) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const pid_t r = ::waitpid(m_Pid, &status, WNOHANG);
      if (r == m_Pid) {
        m_Ended = true;
        while (Pump(0ms)) {
        }
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, &status, 0);
        m_Ended = true;
        return false;
      }
      if (!Pump(50ms)) std::this_thread::sleep_for(20ms);
    }
  }

  void Signal(int sig) const { ::kill(m_Pid, sig); }
  [[nodiscard]] pid_t Pid() const { return m_Pid; }

  std::string Out;
  std::string Err;

 private:
  // One look at the pipes; false when there is nothing more to read from either.
  bool Pump(std::chrono::milliseconds wait) {
    const int outFd = m_ReadOut ? m_Out : -1;
    if (outFd < 0 && m_Err < 0) return false;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {m_Err, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    int* fdOf[2] = {&m_Out, &m_Err};
    std::string* textOf[2] = {&Out, &Err};
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        textOf[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(*fdOf[k]);
        *fdOf[k] = -1;
      }
    }
    return true;
  }

  pid_t m_Pid = -1;
  int m_Out = -1;
  int m_Err = -1;
  bool m_ReadOut = true;
  bool m_Ended = false;
};

class StationWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            // The process id too: another run of these tests on the machine must not share (and remove) the folder.
            ("quentaris-writers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  // The environment of a station on quick simulated devices, its state in the test's folder.
  std::vector<std::string> Env() const {
    return {"QUENTARIS_SIM_QUICK=1", "XDG_STATE_HOME=" + m_Dir.string(), "TEMP=" + m_Dir.string()};
  }
  std::string Schedule(const std::string& text) const {
    const std::string path = (m_Dir / "schedule.txt").string();
    std::ofstream(path) << text;
    return path;
  }
  static std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path m_Dir;
};

// The lines of an events file: each whole one parsed, and what follows the last line break (a torn line).
struct TEventLines {
  std::vector<json> Lines;
  std::vector<std::string> Unreadable;  // whole lines that are no JSON object (text run together)
  std::string Torn;
};
TEventLines EventLines(const std::string& text) {
  TEventLines e;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const json j = json::parse(line, nullptr, false);
    if (j.is_object()) {
      e.Lines.push_back(j);
    } else {
      e.Unreadable.push_back(line);
    }
  }
  e.Torn = text.substr(at);
  return e;
}

std::size_t CountEvents(const TEventLines& e, const std::string& event) {
  return static_cast<std::size_t>(
      std::count_if(e.Lines.begin(), e.Lines.end(), [&](const json& j) { return j.value("event", "") == event; }));
}

// A disk that fills up (here a file-size limit, as `ulimit -f`, which the test lifts from outside with prlimit)
// while the events file is written in the middle of a line: the outcomes wait, said at once, and every one is
// written once the disk takes them, the torn line finished first; a disk still full at the end loses them,
// says so and ends with 16; the next start cuts the torn line off, saying what it dropped.
TEST_F(StationWritersTest, TheEventsFileKeepsEveryOutcomeWhileTheDiskIsFull) {
  const std::string events = (m_Dir / "events.jsonl").string();
  // Four devices up to date: identification only, so that nothing but the events file is written.
  const std::string schedule = Schedule(
      "0 plug 1 version=V2.81\n0.5 plug 2 version=V2.81\n1 plug 3 version=V2.81\n1.5 plug 4 version=V2.81\n");
  struct Case {
    const char* What;
    rlim_t Limit;        // on the size of files the program writes
    bool Lifted;         // the disk takes the lines again while the station runs
    int Exit;
    std::size_t Outcomes;  // in the file at the end (the earlier runs' included)
    bool Summary;          // this run's summary is the file's last line
    const char* Says;      // on standard error
  };
  const Case cases[] = {
      {"full for a few seconds", 700, true, kExitOk, 4, true, "is written again, with every outcome"},
      // Torn in its first line: the earlier run's four outcomes are all the file has.
      {"full to the end", 100, false, kExitReport, 4, false, "EVENTS INCOMPLETE: "},
      {"started on the torn line", RLIM_INFINITY, false, kExitOk, 8, true,
       "ended in a line cut short; cut back to its last whole line, dropping "},
  };
  for (const Case& c : cases) {
    TProgram p;
    ASSERT_TRUE(p.Start({{"--simulate", "station", "--schedule", schedule, "--events-file", events},
                         Env(),
                         c.Limit == RLIM_INFINITY ? RLIM_INFINITY : std::filesystem::exists(events)
                                                                        ? std::filesystem::file_size(events) + c.Limit
                                                                        : c.Limit}))
        << c.What;
    if (c.Limit != RLIM_INFINITY) {
      EXPECT_TRUE(p.WaitFor("quentaris-cli: error: EVENTS NOT WRITTEN: cannot write the events to " + events +
                                ": File too large; outcomes wait and are written as soon as the disk takes them",
                            20s))
          << c.What << ": " << p.Err;
    }
    EXPECT_TRUE(p.WaitFor("100004: up to date", 20s)) << c.What << ": " << p.Err;
    if (c.Lifted) {
      const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
      ASSERT_EQ(::prlimit(p.Pid(), RLIMIT_FSIZE, &none, nullptr), 0) << std::strerror(errno);
      EXPECT_TRUE(p.WaitFor("quentaris-cli: the events file " + events + " is written again", 10s))
          << c.What << ": " << p.Err;
    }
    p.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(p.Wait(20s, status)) << c.What << ": did not end: " << p.Err;
    ASSERT_TRUE(WIFEXITED(status)) << c.What;
    EXPECT_EQ(WEXITSTATUS(status), c.Exit) << c.What << ": " << p.Err;
    EXPECT_NE(p.Err.find(c.Says), std::string::npos) << c.What << ": " << p.Err;
    const TEventLines e = EventLines(Text(events));
    // Never a line run into another: a torn line is finished first, or left last.
    EXPECT_TRUE(e.Unreadable.empty()) << c.What << ": " << e.Unreadable.front();
    EXPECT_EQ(CountEvents(e, "outcome"), c.Outcomes) << c.What << ": " << Text(events);
    ASSERT_FALSE(e.Lines.empty()) << c.What;
    EXPECT_EQ(e.Lines.back().value("event", "") == "summary" && e.Torn.empty(), c.Summary) << c.What;
    if (c.Summary) {
      EXPECT_EQ(e.Lines.back()["exit_code"], c.Exit) << c.What;
    }
    if (!c.Lifted && c.Limit != RLIM_INFINITY) {
      EXPECT_NE(e.Torn, "") << c.What << ": the disk took part of a line";
      EXPECT_NE(p.Err.find(" events, the summary among them, not written to " + events + " (cannot write the events"),
                std::string::npos)
          << c.What << ": " << p.Err;
    }
  }
}

// A stop (SIGTERM as systemctl stop sends it, SIGHUP as a closed session) with a writer that takes nothing:
// the report on a disk that stalls (a preload holds its writes), standard output whose reader stopped reading.
// The station says while it runs that the report takes no rows, and at the stop ends within a bounded time,
// saying what was not written, with exit code 16; the other writers still get everything. A disk that answers
// again before the stop gets every row.
TEST_F(StationWritersTest, EveryWriterGetsABoundedTimeAtTheStop) {
  const std::string report = (m_Dir / "report.csv").string();
  const std::string events = (m_Dir / "events.jsonl").string();
  const std::string metrics = (m_Dir / "station.prom").string();
  const std::string schedule = Schedule(
      "0 plug 1 version=V2.81\n0 plug 2 version=V2.81\n0 plug 3 version=V2.81\n0 plug 4 version=V2.81\n"
      "0.5 plug 5 version=V2.81\n0.5 plug 6 version=V2.81\n0.5 plug 7 version=V2.81\n0.5 plug 8 version=V2.81\n");
  const std::string stallFlag = report + ".stall";
  std::string asan = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  struct Case {
    const char* What;
    bool Stall;           // the report's disk stops taking writes once the station runs
    bool AnswersAgain;    // and takes them again before the stop
    bool ReadOut;         // standard output is read
    std::vector<std::string> Args;
    int Signal;
    int Exit;
    std::vector<std::string> Says;  // on standard error
  };
  const std::vector<std::string> writers{"--report", report, "--events-file", events, "--metrics", metrics};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), writers.begin(), writers.end());
    return args;
  };
  const Case cases[] = {
      {"SIGTERM, the report on a disk that stalls", true, false, true,
       with({"--simulate", "station", "--schedule", schedule}), SIGTERM, kExitReport,
       {"quentaris-cli: error: REPORT NOT WRITTEN: cannot write the report " + report +
            ": the disk has taken no row for ",
        "quentaris-cli: error: REPORT INCOMPLETE: cannot write the report " + report +
            ": the disk has taken no row for ",
        " attempts missing from it)"}},
      {"SIGTERM, the report's disk stalls and answers again", true, true, true,
       with({"--simulate", "station", "--schedule", schedule}), SIGTERM, kExitOk,
       {"quentaris-cli: error: REPORT NOT WRITTEN: cannot write the report " + report +
            ": the disk has taken no row for ",
        "quentaris-cli: the report " + report + " is written again, with every row"}},
      {"SIGHUP, a reader of --events that stopped reading", false, false, false,
       {"--simulate", "station", "--schedule", schedule, "--events"}, SIGHUP, kExitReport,
       {"quentaris-cli: error: OUTPUT INCOMPLETE: the reader of standard output did not take the events (the "
        "summary among them); what it did not take is lost"}},
      {"SIGTERM, a reader of --events that stopped reading", false, false, false,
       {"--simulate", "station", "--schedule", schedule, "--events"}, SIGTERM, kExitReport,
       {"quentaris-cli: error: OUTPUT INCOMPLETE: "}},
  };
  for (const Case& c : cases) {
    for (const std::string& f : {report, events, metrics, stallFlag}) std::filesystem::remove(f);
    TProgram p;
    ASSERT_TRUE(p.Start({c.Args,
                         {"QUENTARIS_SIM_QUICK=1", "XDG_STATE_HOME=" + m_Dir.string(), "TEMP=" + m_Dir.string(),
                          std::string("LD_PRELOAD=") + QUENTARIS_STALL_PRELOAD, "QUENTARIS_TEST_STALL=" + report,
                          "ASAN_OPTIONS=" + asan},
                         RLIM_INFINITY, c.ReadOut}))
        << c.What;
    ASSERT_TRUE(p.WaitFor("Station for the", 20s)) << c.What << ": " << p.Err;
    if (c.Stall) std::ofstream(stallFlag) << "stalled\n";
    EXPECT_TRUE(p.WaitFor("100008: up to date", 20s)) << c.What << ": " << p.Err;
    if (c.Stall) {
      EXPECT_TRUE(p.WaitFor("REPORT NOT WRITTEN", 30s)) << c.What << ": " << p.Err;
      // Said in the footer too, while the rows wait.
      EXPECT_TRUE(p.WaitFor("\nREPORT NOT WRITTEN: cannot write the report", 10s)) << c.What << ": " << p.Err;
    }
    if (c.AnswersAgain) {
      std::filesystem::remove(stallFlag);
      EXPECT_TRUE(p.WaitFor("is written again", 20s)) << c.What << ": " << p.Err;
    }
    p.Signal(c.Signal);
    // A stop that never ends is the fault: the limit only keeps the test from hanging with it.
    int status = 0;
    const bool ended = p.Wait(60s, status);
    std::filesystem::remove(stallFlag);
    ASSERT_TRUE(ended) << c.What << ": still running after the stop: " << p.Err;
    ASSERT_TRUE(WIFEXITED(status)) << c.What << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.Exit) << c.What << ": " << p.Err;
    for (const std::string& said : c.Says) EXPECT_NE(p.Err.find(said), std::string::npos) << c.What << ": " << said << "\n" << p.Err;
    if (!c.ReadOut) continue;
    // The other writers got everything: the events' summary names what is missing, the metrics end.
    const TEventLines e = EventLines(Text(events));
    ASSERT_FALSE(e.Lines.empty()) << c.What;
    const json& summary = e.Lines.back();
    EXPECT_EQ(summary.value("event", ""), "summary") << c.What;
    EXPECT_EQ(summary["exit_code"], c.Exit) << c.What;
    EXPECT_EQ(CountEvents(e, "outcome"), 8u) << c.What;
    EXPECT_NE(Text(metrics).find("quentaris_station_running{"), std::string::npos) << c.What;
    EXPECT_NE(Text(metrics).find("} 0\n"), std::string::npos) << c.What;
    std::istringstream in(Text(report));
    std::size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    if (c.Exit == kExitReport) {
      ASSERT_TRUE(summary["not_written"].contains("report")) << c.What << ": " << summary.dump();
      const std::size_t missing = summary["not_written"]["report"];
      EXPECT_EQ(lines - 1 + missing, 8u) << c.What;  // the header, and the rows that got there
      EXPECT_NE(p.Out.find("NOT WRITTEN: " + std::to_string(missing) + " report rows"), std::string::npos)
          << c.What << ": " << p.Out;
    } else {
      EXPECT_EQ(summary["not_written"], json::object()) << c.What;
      EXPECT_EQ(lines, 9u) << c.What;
    }
  }
}

}  // namespace
