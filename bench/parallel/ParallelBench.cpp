// Prints wall time and process CPU of updating 1, 4, 8, 16 and 32 simulated devices at once, paced like the
// real line.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "CliApp.h"
#include "SimBus.h"

using namespace quentaris;

namespace {

// CPU time of the whole process, all threads together, so whatever threads an update runs on are
// counted. Only the difference of two calls is used.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct TFigures {
  int Devices = 0;
  int Exit = 0;
  double Wall = 0;
  double Cpu = 0;
};

// Plugs the devices into a fresh bus and runs the command line in this process, with string
// streams for its input and output. Both clocks start after the set-up, so the figures cover
// RunCli alone.
TFigures Run(int devices) {
  // 115200 baud 8N1 with the chip's latency timer, as a real device answers.
  auto bus = std::make_shared<sim::SimBus>(sim::SimPacing{.RealTime = true});
  // Counting from 1 gives each device its own serials: k = 1 becomes QT000001 and 100001.
  for (int k = 1; k <= devices; ++k) {
    sim::SimModel m;
    char usb[16];
    std::snprintf(usb, sizeof usb, "QT%06d", k);
    m.UsbSerial = usb;
    m.SerialNo = 100000 + k;
    bus->Plug(m);
  }
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  cli::TCliEnv env;
  env.Out = &out;
  env.Err = &err;
  env.In = &in;
  env.Backend = bus;
  // One job per device, so that no device has to wait for another's update to end.
  const std::vector<std::string> args{"--json", "update", "--all", "--yes", "--jobs", std::to_string(devices)};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  TFigures f;
  f.Devices = devices;
  f.Exit = cli::RunCli(args, env);
  f.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.Cpu = CpuSeconds() - cpu0;
  // The captured output goes to stderr, and only after a failure, which keeps the table on stdout
  // whole.
  if (f.Exit != 0) std::fprintf(stderr, "%s\n%s\n", out.str().c_str(), err.str().c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The history and the extracted images go to a folder of the benchmark's own.
  const auto dir = std::filesystem::temp_directory_path() / "quentaris-parallel-bench";
  std::filesystem::create_directories(dir);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);

  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 4, 8, 16, 32};

  std::printf("devices  exit  wall_s   cpu_s   cpu_per_device_%%_of_core  wall_vs_first\n");
  double first = 0;
  for (int n : counts) {
    const TFigures f = Run(n);
    // The first count run is the base of the last column, so its own row shows 1.000.
    if (first == 0) first = f.Wall;
    // For example, 0.5 s of CPU over 10 s of wall time with 4 devices prints 100 * 0.5 / 10 / 4 =
    // 1.250 % of a core for each.
    std::printf("%7d  %4d  %6.2f  %6.3f  %24.3f  %13.3f\n", f.Devices, f.Exit, f.Wall, f.Cpu,
                100.0 * f.Cpu / f.Wall / f.Devices, f.Wall / first);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
