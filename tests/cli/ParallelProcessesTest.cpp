// Several quentaris-cli programs updating simulated devices at once, sharing one temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "LinkChoice.h"
#include "SimBus.h"
#include "SimDevice.h"
#include "UpdateRun.h"

extern char** environ;

namespace quentaris {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int Count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// One program run: its output files and, once it has ended, how it ended.
struct TRun {
  fs::path Out;
  fs::path Err;
  fs::path Trace;
  pid_t Pid = -1;
  int Status = 0;
};

// state: the run's own XDG_STATE_HOME, so its simulated devices are its own, new ones.
bool Start(TRun& run, const std::vector<std::string>& args, const fs::path& state) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, run.Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, run.Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env{"XDG_STATE_HOME=" + state.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_STATE_HOME=")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&run.Pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  return rc == 0;
}

std::string Text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What each device's flash holds after the bytes the program sent it, replayed into a fresh simulated
// device of the same model: the trace is the wire, so this is what the program's device received, whatever
// the program believed. Time moves on a minute per frame, so every restart is over before the next one.
std::map<std::string, std::shared_ptr<sim::SimDevice>> Replay(const fs::path& trace, int devices) {
  std::map<std::string, std::shared_ptr<sim::SimDevice>> replayed;
  for (const auto& dev : MakeSimulatedBus(devices)->Devices()) {
    replayed[dev->Model().UsbSerial] = std::make_shared<sim::SimDevice>(dev->Model());
  }
  auto now = sim::Clock::time_point{} + std::chrono::hours(1);
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time;
    std::string serial;
    std::string what;
    words >> time >> serial >> what;
    const auto it = replayed.find(serial);
    if (it == replayed.end()) continue;
    if (what == "CLOSE" || what == "OPEN") it->second->ResetInput();
    if (what != "TX") continue;
    std::vector<uint8_t> bytes;
    for (std::string b; words >> b;) bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    now += std::chrono::minutes(1);
    it->second->Receive(bytes, now);
  }
  return replayed;
}

// Each round starts the programs together; each program updates all of its devices at once. Before each
// load was given a file of its own, programs sharing TEMP read each other's images: a controller got the
// other image or an erased one and the update still said "updated", or a load failed. Now every device
// reported updated must hold both images, byte for byte, and no load may fail. QUENTARIS_CLI_ROUNDS,
// QUENTARIS_CLI_PROCESSES and QUENTARIS_CLI_DEVICES choose the counts (scripts/parallel-cli.sh runs more).
TEST(ParallelProcesses, SharedTempFolderNeverMixesImages) {
  const int rounds = Count("QUENTARIS_CLI_ROUNDS", QUENTARIS_CLI_DEFAULT_ROUNDS);
  const int processes = Count("QUENTARIS_CLI_PROCESSES", 4);
  const int devices = Count("QUENTARIS_CLI_DEVICES", 3);
  const fs::path dir = fs::path(::testing::TempDir()) / ("quentaris-processes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "temp");
  ::setenv("TEMP", (dir / "temp").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("QUENTARIS_SIM_QUICK", "1", 1);

  struct TImage {
    std::vector<uint8_t> Bytes;
    int32_t First = 0;
    int32_t Last = -1;
    // The flash holds the image over the range its controller is programmed with.
    [[nodiscard]] bool HeldBy(const std::vector<uint8_t>& flash) const {
      return !Bytes.empty() && Last >= First && static_cast<std::size_t>(Last) < flash.size() &&
             std::equal(Bytes.begin() + First, Bytes.begin() + Last + 1, flash.begin() + First);
    }
  };
  TImage main;
  TImage aux;
  main.Bytes = test::LoadedImage("FW_32", 18, main.First, main.Last);
  aux.Bytes = test::LoadedImage("FW_8", 9, aux.First, aux.Last);
  ASSERT_FALSE(main.Bytes.empty() || aux.Bytes.empty());

  int updated = 0;
  int otherwise = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<TRun> runs(static_cast<std::size_t>(processes));
    for (int p = 0; p < processes; ++p) {
      TRun& run = runs[static_cast<std::size_t>(p)];
      const std::string name = std::to_string(round) + "-" + std::to_string(p);
      run.Out = dir / ("out-" + name + ".json");
      run.Err = dir / ("err-" + name + ".txt");
      run.Trace = dir / ("trace-" + name + ".txt");
      ASSERT_TRUE(Start(run, {QUENTARIS_CLI_PATH, "--json", "--simulate=" + std::to_string(devices), "--trace",
                              run.Trace.string(), "update", "--yes", "--all", "--jobs", std::to_string(devices)},
                        dir / ("state-" + name)));
    }
    for (TRun& run : runs) ASSERT_EQ(::waitpid(run.Pid, &run.Status, 0), run.Pid);

    for (const TRun& run : runs) {
      SCOPED_TRACE(run.Out.filename().string() + "\n" + Text(run.Err));
      ASSERT_TRUE(WIFEXITED(run.Status)) << "ended by signal " << WTERMSIG(run.Status);
      const json doc = json::parse(Text(run.Out));
      ASSERT_EQ(doc["devices"].size(), static_cast<std::size_t>(devices));
      const auto replayed = Replay(run.Trace, devices);
      bool allUpdated = true;
      for (const json& d : doc["devices"]) {
        const std::string serial = d["usb_serial"];
        const std::string step = d["failed_step"].is_string() ? d["failed_step"].get<std::string>() : "";
        EXPECT_NE(step, "load-main-image") << serial << ": " << d["message"];
        EXPECT_NE(step, "load-aux-image") << serial << ": " << d["message"];
        if (d["outcome"] != "updated") {
          ++otherwise;
          allUpdated = false;
          std::cout << run.Out.filename().string() << " " << serial << ": " << d["outcome"] << ", " << step << ", "
                    << d["message"] << "\n";
          continue;
        }
        ++updated;
        const auto it = replayed.find(serial);
        ASSERT_NE(it, replayed.end()) << serial;
        EXPECT_TRUE(main.HeldBy(it->second->MainFlash())) << serial << ": main controller";
        EXPECT_TRUE(aux.HeldBy(it->second->AuxFlash())) << serial << ": auxiliary controller";
      }
      // The program's own verdict agrees with what its devices report.
      EXPECT_EQ(WEXITSTATUS(run.Status) == 0, allUpdated);
    }
    // Every load removed its own file, whatever the others were doing.
    EXPECT_TRUE(fs::is_empty(dir / "temp" / "QUENTARIS"));
  }
  std::cout << updated << " devices updated, " << otherwise << " not, in " << rounds << " rounds of " << processes
            << " programs with " << devices << " devices each\n";
  // Not a run in which nothing was updated and so nothing was checked.
  EXPECT_GT(updated, 0);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace quentaris
