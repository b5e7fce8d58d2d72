// Prints the process CPU of `quentaris-cli station` while it waits, with no device and with 8 devices that
// are up to date, in a log and on a live terminal, over a measured stretch after the devices were seen; and
// the cost of recording one attempt in the session report at its start and after 5000 attempts.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliApp.h"
#include "StationReport.h"
#include "SimBus.h"

using namespace quentaris;

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct TFigures {
  double Wall = 0;
  double Cpu = 0;
  int Exit = 0;
  std::size_t Output = 0;  // bytes written to standard error in the whole run
};

TFigures Run(int devices, bool live, double warmup, double seconds) {
  auto bus = std::make_shared<sim::SimBus>(sim::SimPacing{.RealTime = true});
  for (int k = 1; k <= devices; ++k) {
    sim::SimModel m;
    char usb[16];
    std::snprintf(usb, sizeof usb, "QT%06d", k);
    m.UsbSerial = usb;
    m.SerialNo = 100000 + k;
    m.SwVer = 0x01C1;  // the carried V2.81: status only
    bus->Plug(m);
  }
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  std::atomic<int> interrupts{0};
  std::atomic<bool> programming{false};
  cli::TCliEnv env;
  env.Out = &out;
  env.Err = &err;
  env.In = &in;
  env.Backend = bus;
  env.Interrupts = &interrupts;
  env.Programming = &programming;
  if (live) {
    env.ErrIsTerminal = true;
    env.ErrLive = true;
    env.Color = true;
    env.Unicode = true;
    env.ErrSize = [] { return cli::TTerminalSize{120, 40}; };
  }
  TFigures f;
  std::thread stopper([&] {
    // Once the devices were seen and identified, the waiting is measured.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    f.Cpu = CpuSeconds() - cpu0;
    f.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++interrupts;
  });
  f.Exit = cli::RunCli({"station"}, env);
  stopper.join();
  f.Output = err.str().size();
  return f;
}

// The cost of recording attempts in the session report as the session grows: CPU per attempt (the writer
// thread's included) over the first and the last 500 of 5000 attempts, each block written out before the next.
void ReportCost(const std::filesystem::path& dir) {
  std::printf("\nreport  attempts     cpu_us_per_attempt  cpu_%%_of_core_at_one_attempt_per_s  file_bytes\n");
  for (const char* name : {"bench.csv", "bench.json"}) {
    const std::string path = (dir / name).string();
    std::filesystem::remove(path);
    cli::TStationReport report(path, cli::TCarried{u"V2.81", true}, "2026-12-16T07:00:00.000Z");
    std::string error;
    if (report.Open(false, error) != cli::TStationReport::TOpen::Ok) {
      std::printf("%s: %s\n", name, error.c_str());
      continue;
    }
    cli::TDeviceResult r;
    r.Device.Identified = true;
    r.Device.Data.Name = "QUENTARIS TQ";
    r.Device.Data.SNS = "100001";
    r.Device.Data.Sw = "V02.80";
    r.Outcome = "updated";
    r.Ran = true;
    r.Update.Ok = true;
    r.Update.BackAfterAux = true;
    r.Update.SwAfter = "V02.81";
    r.Message = "now V2.81";
    constexpr int kBlock = 500;
    for (int block = 0; block < 10; ++block) {
      const double cpu0 = CpuSeconds();
      for (int k = 0; k < kBlock; ++k) {
        char usb[16];
        std::snprintf(usb, sizeof usb, "QT%06d", block * kBlock + k);
        r.Device.Data.SN = usb;
        report.Add(r, "2026-12-16T07:01:00.000Z");
        report.Flush();
      }
      const double perAttempt = (CpuSeconds() - cpu0) / kBlock;
      if (block == 0 || block == 9) {
        std::printf("%-6s  %4d-%-4d  %18.1f  %34.4f  %10ju\n", name + 6, block * kBlock + 1, (block + 1) * kBlock,
                    perAttempt * 1e6, perAttempt * 100.0, static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
      }
    }
    report.Close(error, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    std::filesystem::remove(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / "quentaris-station-bench";
  std::filesystem::create_directories(dir);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  ReportCost(dir);
  if (argc > 2 && std::string(argv[2]) == "report") {
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("devices  output         exit  measured_s  cpu_s    cpu_%%_of_core  stderr_bytes\n");
  for (int devices : {0, 8}) {
    for (bool live : {false, true}) {
      const TFigures f = Run(devices, live, 3.0, seconds);
      std::printf("%7d  %-13s  %4d  %10.1f  %7.4f  %13.3f  %12zu\n", devices, live ? "live terminal" : "log", f.Exit,
                  f.Wall, f.Cpu, 100.0 * f.Cpu / f.Wall, f.Output);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
