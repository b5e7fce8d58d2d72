// The real quentaris-cli under signals and closed pipes at each stage of an update, against devices on ptys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FakeSysfs.h"
#include "HistoryStore.h"
#include "PtyServer.h"
#include "SimDevice.h"
#include "UpdateRun.h"

extern char** environ;

namespace quentaris::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What happens to the program at the chosen moment.
enum class Event {
  ClosedPipe,  // the reader of its output goes away (`| tee log` ended with Ctrl-C)
  HangUp,      // SIGHUP and the output gone with it (a dropped SSH session)
  Terminate,   // SIGTERM (shutdown, a supervisor), output still read
};

const char* EventName(Event e) {
  switch (e) {
    case Event::ClosedPipe: return "closed pipe";
    case Event::HangUp: return "SIGHUP";
    case Event::Terminate: return "SIGTERM";
  }
  return "?";
}

// A stage as the program's plain progress lines name it, and which of its lines (the restart wait comes twice).
struct Stage {
  const char* Text;
  int Occurrence;
};

const Stage kStages[] = {
    {"identifying device", 1},
    {"writing main controller", 1},
    {"waiting for the device to restart", 1},  // after the main controller
    {"writing auxiliary controller", 1},
    {"waiting for the device to restart", 2},  // after the auxiliary controller
};

// Where the update stands when the signal arrives, for what SIGTERM may do.
enum class Reach { BeforeMain, BeforeSecondSafePoint, PastLastSafePoint };
Reach ReachOf(std::size_t stage) {
  if (stage == 0) return Reach::BeforeMain;
  return stage <= 2 ? Reach::BeforeSecondSafePoint : Reach::PastLastSafePoint;
}

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

// One device on a pty, listed as ttyUSB0 in a sysfs of its own, and a folder for the program's history
// and temporary files.
struct Rig {
  explicit Rig(int k) {
    sim::SimModel m;
    char usb[16];
    std::snprintf(usb, sizeof usb, "QT%06d", k);
    m.UsbSerial = usb;
    m.SerialNo = 100000 + k;
    m.RestartTime = 500ms;
    Sys.AddUsbTty("ttyUSB0", "usb1/1-1", "QUENTARIS TQ", usb);
    Device = std::make_shared<sim::SimDevice>(m);
    Server = std::make_unique<test::PtyServer>(Device, [this](const std::string& slave) { Sys.LinkNode("ttyUSB0", slave); });
    Dir = std::filesystem::path(Sys.Root()) / "home";
    std::filesystem::create_directories(Dir);
  }

  std::vector<std::string> Environment() const {
    static const char* const kOwn[] = {"QUENTARIS_LINK=", "QUENTARIS_SYSFS_ROOT=", "QUENTARIS_DEV_ROOT=",
                                       "XDG_STATE_HOME=", "TEMP=", "NO_COLOR="};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::none_of(std::begin(kOwn), std::end(kOwn), [&](const char* own) { return entry.starts_with(own); })) {
        env.push_back(entry);
      }
    }
    env.push_back("QUENTARIS_SYSFS_ROOT=" + Sys.SysRoot());
    env.push_back("QUENTARIS_DEV_ROOT=" + Sys.DevRoot());
    env.push_back("XDG_STATE_HOME=" + Dir.string());
    env.push_back("TEMP=" + Dir.string());
    return env;
  }

  std::vector<json> History() const {
    std::vector<json> lines;
    std::string error;
    auto store = THistoryStore::Open((Dir / "quentaris" / "history.sqlite3").string(), error, false);
    if (store) store->ForEach([&](const THistoryEntry& e) { lines.push_back(json::parse(HistoryLine(e))); }, error);
    return lines;
  }

  test::FakeSysfs Sys;
  std::shared_ptr<sim::SimDevice> Device;
  std::unique_ptr<test::PtyServer> Server;
  std::filesystem::path Dir;
};

// The program with its standard output and error on pipes of their own and no input.
struct Child {
  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;

  void CloseOutput() {
    if (Out >= 0) ::close(Out);
    if (Err >= 0) ::close(Err);
    Out = Err = -1;
  }
};

bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, Child& child) {
  int out[2];
  int err[2];
  // Close-on-exec everywhere: the cases run side by side, and a pipe end inherited by another case's
  // program would keep that pipe open.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv{QUENTARIS_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  argp.reserve(argv.size() + 1);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  envp.reserve(envCopy.size() + 1);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&child.Pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.Out = out[0];
  child.Err = err[0];
  if (rc != 0) {
    child.CloseOutput();
    return false;
  }
  return true;
}

// Waits for the program's end; a program that hangs is killed after a generous limit (a limit, not a
// target: a full update takes about half a minute).
bool WaitForExit(pid_t pid, int& status) {
  const auto limit = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 || std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Reads the program's output; onErrLine sees each line of standard error and may close the output.
// Returns at the end of both streams or once they are closed.
void Pump(Child& child, std::string& out, std::string& err, const std::function<void(const std::string&)>& onErrLine) {
  std::string partial;
  while (child.Out >= 0 || child.Err >= 0) {
    pollfd fds[2] = {{child.Out, POLLIN, 0}, {child.Err, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) continue;
    char buf[4096];
    if (child.Out >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(child.Out, buf, sizeof buf);
      if (n <= 0) {
        ::close(child.Out);
        child.Out = -1;
      } else {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (child.Err >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(child.Err, buf, sizeof buf);
      if (n <= 0) {
        ::close(child.Err);
        child.Err = -1;
        continue;
      }
      err.append(buf, static_cast<std::size_t>(n));
      partial.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
        const std::string line = partial.substr(0, end);
        partial.erase(0, end + 1);
        onErrLine(line);
        if (child.Err < 0) return;  // closed by the handler
      }
    }
  }
}

struct Result {
  bool Ran = false;
  bool Exited = false;
  int Status = 0;
  bool Acted = false;
  std::string Out;
  std::string Err;
  std::string ListOut;  // `list --json` afterwards, for a device left half-updated
};

Result RunCase(Rig& rig, Event event, const Stage& stage) {
  Result r;
  Child child;
  if (!rig.Server->WaitForGeneration(1, 10s)) return r;
  if (!Spawn({"--link", "tty", "update", "--yes"}, rig.Environment(), child)) return r;
  r.Ran = true;
  int seen = 0;
  bool previousHad = false;
  Pump(child, r.Out, r.Err, [&](const std::string& line) {
    // A stage's progress may print its line again (9 %, then 10 %): only a line that enters it counts.
    const bool has = line.find(std::string(" ") + stage.Text + " (") != std::string::npos;
    const bool enters = has && !previousHad;
    previousHad = has;
    if (r.Acted || !enters || ++seen < stage.Occurrence) return;
    r.Acted = true;
    switch (event) {
      case Event::ClosedPipe: child.CloseOutput(); break;
      case Event::HangUp:
        ::kill(child.Pid, SIGHUP);
        child.CloseOutput();
        break;
      case Event::Terminate: ::kill(child.Pid, SIGTERM); break;
    }
  });
  child.CloseOutput();
  r.Exited = WaitForExit(child.Pid, r.Status);
  return r;
}

// A device half-updated in one run is listed as such by the next.
std::string ListJson(Rig& rig) {
  Child child;
  if (!Spawn({"--link", "tty", "--json", "list"}, rig.Environment(), child)) return {};
  std::string out;
  std::string err;
  Pump(child, out, err, [](const std::string&) {});
  int status = 0;
  WaitForExit(child.Pid, status);
  return out;
}

TEST(CliSignalTest, EverySignalAtEveryStageLeavesNoControllerPartWayAndARecord) {
  struct Case {
    Event What;
    std::size_t StageIndex;
  };
  std::vector<Case> cases;
  for (Event e : {Event::ClosedPipe, Event::HangUp, Event::Terminate}) {
    for (std::size_t s = 0; s < std::size(kStages); ++s) cases.push_back({e, s});
  }
  // All at once: each run spends most of its half minute in the waits the update prescribes.
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<Result> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) rigs.push_back(std::make_unique<Rig>(static_cast<int>(i + 1)));
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runners.emplace_back([&, i] {
      results[i] = RunCase(*rigs[i], cases[i].What, kStages[cases[i].StageIndex]);
      if (results[i].Exited && WIFEXITED(results[i].Status) && WEXITSTATUS(results[i].Status) == 12) {
        results[i].ListOut = ListJson(*rigs[i]);
      }
    });
  }
  for (auto& t : runners) t.join();

  // Each case is judged on its own: a failed assertion ends only its own checks.
  const auto check = [&](std::size_t i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    const sim::SimDevice& dev = *rigs[i]->Device;
    const std::string what = std::string(EventName(c.What)) + " at \"" + kStages[c.StageIndex].Text + "\" #" +
                             std::to_string(kStages[c.StageIndex].Occurrence);
    ASSERT_TRUE(r.Ran) << what;
    ASSERT_TRUE(r.Acted) << what << ": the stage never showed\n" << r.Err;
    ASSERT_TRUE(r.Exited) << what << ": did not end";
    ASSERT_TRUE(WIFEXITED(r.Status)) << what << ": ended by signal " << (WIFSIGNALED(r.Status) ? WTERMSIG(r.Status) : 0);
    const int code = WEXITSTATUS(r.Status);

    // Only SIGTERM stops, and only where a safe point is still ahead.
    const Reach reach = ReachOf(c.StageIndex);
    const bool stops = c.What == Event::Terminate && reach != Reach::PastLastSafePoint;
    EXPECT_EQ(code, stops ? 12 : 0) << what << "\n" << r.Err;

    // No controller part-way: each flash is untouched or holds its image.
    const auto main = dev.MainFlash();
    const auto aux = dev.AuxFlash();
    const bool mainDone = test::HoldsImage(main, "FW_32", 18);
    const bool auxDone = test::HoldsImage(aux, "FW_8", 9);
    EXPECT_TRUE(mainDone || Erased(main)) << what;
    EXPECT_TRUE(auxDone || Erased(aux)) << what;
    if (!stops) {
      EXPECT_TRUE(mainDone && auxDone) << what;
      EXPECT_EQ(dev.Restarts(), 2) << what;
    } else {
      EXPECT_TRUE(Erased(aux)) << what;
      // The first safe point may already be behind when the signal arrives during identification.
      if (reach == Reach::BeforeSecondSafePoint) {
        EXPECT_TRUE(mainDone) << what;
      }
      EXPECT_EQ(dev.Restarts(), mainDone ? 1 : 0) << what;
      EXPECT_NE(r.Err.find("Asked to terminate: stopping at the next safe point"), std::string::npos) << what;
    }

    // The attempt is recorded, whatever became of the output.
    const auto history = rigs[i]->History();
    ASSERT_EQ(history.size(), 1u) << what;
    EXPECT_EQ(history[0]["outcome"], stops ? "failure" : "success") << what;
    EXPECT_EQ(history[0]["failed_step"], stops ? "interrupted" : "none") << what;
    EXPECT_EQ(history[0]["main_touched"], mainDone) << what;

    if (c.What == Event::Terminate && !stops) {
      EXPECT_NE(r.Out.find("updated     now V2.81"), std::string::npos) << what << "\n" << r.Out;
      // Said at once, not only after the device finished.
      EXPECT_NE(r.Err.find("Asked to terminate: the device is past its last safe point and will finish"),
                std::string::npos)
          << what << "\n" << r.Err;
    }
    if (stops) {
      const json listed = json::parse(r.ListOut, nullptr, false);
      ASSERT_TRUE(listed.is_object()) << what << ": " << r.ListOut;
      ASSERT_EQ(listed["devices"].size(), 1u) << what;
      EXPECT_EQ(listed["devices"][0]["firmware_status"], mainDone ? "unfinished" : "older") << what;
    }
  };
  for (std::size_t i = 0; i < cases.size(); ++i) check(i);
}

// The program with a file-size limit (ulimit -f), started through fork so the child sets it, and its output on
// pipes as Spawn gives it.
bool SpawnLimited(const std::vector<std::string>& args, const std::vector<std::string>& env, rlim_t limit,
                  Child& child) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv{QUENTARIS_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  argp.reserve(argv.size() + 1);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  envp.reserve(envCopy.size() + 1);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: other threads of the test hold locks.
    const rlimit size{limit, limit};
    const int in = ::open("/dev/null", O_RDONLY);
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || in < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    ::execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  child.Pid = pid;
  child.Out = out[0];
  child.Err = err[0];
  if (pid < 0) {
    child.CloseOutput();
    return false;
  }
  return true;
}

// A file-size limit no longer ends the program in the middle of programming (SIGXFSZ): the trace is dropped
// with a warning from where it reached the limit, and the update finishes. The limit leaves room for the
// firmware images the update extracts (under 1 MiB); the trace of a whole update is over 2 MB. (The store's
// own failure under such a limit is HistoryStoreTest's.)
TEST(CliSignalTest, AFileSizeLimitCostsTheTraceButNotTheUpdate) {
  struct Case {
    const char* What;
    rlim_t Limit;
    bool HistoryWritten;
  };
  const Case cases[] = {
      {"the trace outgrows the limit", rlim_t{1024} * 1024, true},
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  for (std::size_t i = 0; i < std::size(cases); ++i) rigs.push_back(std::make_unique<Rig>(static_cast<int>(50 + i)));
  struct Outcome {
    int Status = -1;
    bool Exited = false;
    std::string Err;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runners.emplace_back([&, i] {
      Rig& rig = *rigs[i];
      Child child;
      const std::string trace = (rig.Dir / "trace.txt").string();
      if (!rig.Server->WaitForGeneration(1, 10s) ||
          !SpawnLimited({"--link", "tty", "--trace", trace, "update", "--yes"}, rig.Environment(), cases[i].Limit,
                        child)) {
        return;
      }
      std::string out;
      Pump(child, out, outcomes[i].Err, [](const std::string&) {});
      outcomes[i].Exited = WaitForExit(child.Pid, outcomes[i].Status);
    });
  }
  for (auto& t : runners) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.Exited) << c.What;
    ASSERT_TRUE(WIFEXITED(o.Status)) << c.What << ": ended by signal " << (WIFSIGNALED(o.Status) ? WTERMSIG(o.Status) : 0);
    EXPECT_EQ(WEXITSTATUS(o.Status), 0) << c.What << "\n" << o.Err;
    EXPECT_NE(o.Err.find("warning: trace " + (rigs[i]->Dir / "trace.txt").string() + " not written from here on"),
              std::string::npos)
        << c.What << "\n" << o.Err;
    EXPECT_LE(std::filesystem::file_size(rigs[i]->Dir / "trace.txt"), c.Limit) << c.What;
    EXPECT_TRUE(test::HoldsImage(rigs[i]->Device->MainFlash(), "FW_32", 18)) << c.What;
    EXPECT_TRUE(test::HoldsImage(rigs[i]->Device->AuxFlash(), "FW_8", 9)) << c.What;
    const auto history = rigs[i]->History();
    if (c.HistoryWritten) {
      ASSERT_EQ(history.size(), 1u) << c.What << "\n" << o.Err;
      EXPECT_EQ(history[0]["outcome"], "success") << c.What;
    } else {
      EXPECT_NE(o.Err.find("warning: update history not written"), std::string::npos) << c.What << "\n" << o.Err;
    }
  }
}

// The program killed outright (kill -9, an out-of-memory kill, a power cut) while it writes a controller, and
// the device power-cycled afterwards: its main controller may report the carried version already. The
// record made before the first change shows the device unfinished, and `update` without --force finishes it.
TEST(CliSignalTest, AProgramKilledWhileProgrammingLeavesTheDeviceUnfinishedAndUpdateFinishesIt) {
  const Stage stages[] = {{"writing main controller", 1}, {"writing auxiliary controller", 1}};
  std::vector<std::unique_ptr<Rig>> rigs;
  for (std::size_t i = 0; i < std::size(stages); ++i) rigs.push_back(std::make_unique<Rig>(static_cast<int>(40 + i)));
  struct Outcome {
    bool Killed = false;
    std::string ListOut;
    int UpdateExit = -1;
    std::string UpdateErr;
  };
  std::vector<Outcome> outcomes(std::size(stages));
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    runners.emplace_back([&, i] {
      Rig& rig = *rigs[i];
      Outcome& o = outcomes[i];
      Child child;
      if (!rig.Server->WaitForGeneration(1, 10s) ||
          !Spawn({"--link", "tty", "update", "--yes"}, rig.Environment(), child)) {
        return;
      }
      std::string out;
      std::string err;
      Pump(child, out, err, [&](const std::string& line) {
        if (o.Killed || line.find(std::string(" ") + stages[i].Text + " (") == std::string::npos) return;
        o.Killed = ::kill(child.Pid, SIGKILL) == 0;
        child.CloseOutput();
      });
      child.CloseOutput();
      int status = 0;
      WaitForExit(child.Pid, status);
      o.Killed = o.Killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      rig.Device->PowerCycle();
      o.ListOut = ListJson(rig);
      // The command the note names (with --yes: no one answers here).
      Child again;
      if (!Spawn({"--link", "tty", "update", "--serial", std::to_string(100040 + i), "--yes"}, rig.Environment(), again)) {
        return;
      }
      std::string againOut;
      Pump(again, againOut, o.UpdateErr, [](const std::string&) {});
      if (WaitForExit(again.Pid, status) && WIFEXITED(status)) o.UpdateExit = WEXITSTATUS(status);
    });
  }
  for (auto& t : runners) t.join();
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    const std::string what = std::string("killed at \"") + stages[i].Text + "\"";
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.Killed) << what;
    const json listed = json::parse(o.ListOut, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << what << ": " << o.ListOut;
    ASSERT_EQ(listed["devices"].size(), 1u) << what;
    EXPECT_EQ(listed["devices"][0]["firmware_status"], "unfinished") << what << ": " << o.ListOut;
    EXPECT_EQ(listed["devices"][0]["device_serial"], std::to_string(100040 + i)) << what;
    EXPECT_EQ(o.UpdateExit, 0) << what << "\n" << o.UpdateErr;
    EXPECT_NE(o.UpdateErr.find("never ended"), std::string::npos) << what << "\n" << o.UpdateErr;
    EXPECT_TRUE(test::HoldsImage(rigs[i]->Device->MainFlash(), "FW_32", 18)) << what;
    EXPECT_TRUE(test::HoldsImage(rigs[i]->Device->AuxFlash(), "FW_8", 9)) << what;
    // One row per attempt: the killed one still "started", the finishing one a success.
    const auto history = rigs[i]->History();
    ASSERT_EQ(history.size(), 2u) << what;
    EXPECT_EQ(history[0]["outcome"], "started") << what;
    EXPECT_EQ(history[0]["main_touched"], true) << what;
    EXPECT_EQ(history[1]["outcome"], "success") << what;
  }
}

}  // namespace
}  // namespace quentaris::cli
