// Prints how close programming over the paced simulated link comes to the line's limit, its CPU cost, and HEX
// load speed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DevUtils.h"
#include "HexLoader.h"
#include "Programming.h"
#include "Resources.h"
#include "SimBus.h"
#include "UiHost.h"

using namespace quentaris;
using Clock = std::chrono::steady_clock;

namespace {

// 8N1 puts ten bits on the line for each byte: a start bit, eight data bits and a stop bit, so
// 115200 / 10 = 11520.
constexpr double LineBytesPerSecond = 11520.0;  // 115200 baud, 8N1

// Counts every thread of the process, so the simulated device's work is part of the CPU figures
// too.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes both ways for the frames the device received: requests as logged, replies as the protocol fixes them.
std::size_t WireBytes(const std::vector<std::vector<uint8_t>>& frames) {
  // Byte 3 of a request selects the size of its reply. Other values than those listed add the
  // request alone.
  std::size_t total = 0;
  for (const auto& f : frames) {
    total += f.size();
    switch (f[3]) {
      case 17:
      case 23:
      case 25:
        // The reply carries the data asked for plus a fixed overhead. An 11-byte request holds the
        // length in two bytes, high one first: 1 and 0 mean 256 data bytes, so 265 in all. Shorter
        // requests hold it in byte 7, with an overhead of 8.
        total += f.size() == 11 ? static_cast<std::size_t>(f[8] << 8 | f[9]) + 9 : std::size_t{f[7]} + 8;
        break;
      case 18:
      case 19:
      case 20:
      case 24:
      case 41:
        total += 1;
        break;
      default:
        break;
    }
  }
  return total;
}

// The waits the sequences prescribe, from the frames they sent.
double PrescribedWaitSeconds(const std::vector<std::vector<uint8_t>>& frames, bool aux) {
  // The fixed part is 1200 ms for the auxiliary controller and 1000 ms for the main one; only the
  // auxiliary sequence adds waits per frame.
  double ms = aux ? 100 + 100 + 500 + 500 : 500 + 500;
  if (aux) {
    for (const auto& f : frames) {
      if (f[3] == 20) ms += 10;
      // Whole milliseconds, as the division is between integers: a 72-byte frame adds (72 - 8) /
      // 10 = 6 ms, a 17-byte one adds nothing.
      if (f[3] == 19 && f.size() >= 9 && f.size() <= 72) ms += static_cast<double>((f.size() - 8) / 10);
    }
  }
  return ms / 1000.0;
}

// Decodes an embedded HEX image into the load buffer and copies that to the image buffer. The name
// must be that of an embedded resource, as the result is dereferenced at once.
void LoadImage(TContext& ctx, std::string_view name) {
  const auto res = FindEmbeddedResource(name, ResTypeHex);
  ReadHexText(ctx, {reinterpret_cast<const char*>(res->data()), res->size()}, 0x3FFFF, 1);
  ctx.ImageBuf = ctx.LoadBuf;
}

// Bound is the time the sequence would take if the line were never idle outside the prescribed
// waits: wire bytes over the line rate, plus those waits.
struct Stage {
  double Wall = 0;
  double Bound = 0;
  double Cpu = 0;
  int Code = -1;
};

// A ratio of 1.000 means the line's limit was reached; 11 s of wall time against a bound of 10 s
// prints 1.100.
void PrintStage(const char* name, const Stage& s) {
  std::printf("  %-16s code %d  wall %7.2f s  bound %7.2f s  ratio %.3f  cpu %5.2f s (%4.1f %% of wall)\n",
              name, s.Code, s.Wall, s.Bound, s.Wall / s.Bound, s.Cpu, 100.0 * s.Cpu / s.Wall);
}

// Programs the main and then the auxiliary controller of one simulated device through the same
// context. Images are loaded before each clock starts, so decoding HEX text is not part of the
// times.
void ProgramBoth(int latencyMs) {
  sim::SimPacing pacing;
  pacing.RealTime = true;
  // The chip keeps the latency timer that the identification before programming set.
  pacing.DefaultLatency = std::chrono::milliseconds(latencyMs);
  auto bus = std::make_shared<sim::SimBus>(pacing);
  sim::SimModel model;
  model.RestartTime = std::chrono::milliseconds(300);
  auto device = bus->Plug(model);

  HeadlessUi ui;
  TContext ctx;
  ctx.Ui = &ui;
  ctx.Link.ReportSwitch = false;
  ctx.Link.SetBackend(bus);

  std::printf("latency timer %d ms\n", latencyMs);
  Stage main;
  SelectSensorType(ctx, 18);
  LoadImage(ctx, ResNameMainImage);
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  main.Code = ProgramMainController(ctx, 0, 0, 50);
  main.Wall = Seconds(Clock::now() - t0);
  main.Cpu = CpuSeconds() - cpu0;
  auto frames = device->FrameLog();
  main.Bound =
      static_cast<double>(WireBytes(frames)) / LineBytesPerSecond + PrescribedWaitSeconds(frames, false);
  PrintStage("main controller", main);

  while (!device->OnBus(Clock::now())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Drops the main stage's frames; otherwise the auxiliary bound would count them again.
  device->ClearFrameLog();

  Stage aux;
  SelectSensorType(ctx, 9);
  LoadImage(ctx, ResNameAuxImage);
  ctx.Link.UsbOpen(0);
  // Runs before the clock starts, so setting up the port stays out of the auxiliary figures.
  if (latencyMs != 16) ConfigurePort(ctx);
  cpu0 = CpuSeconds();
  t0 = Clock::now();
  aux.Code = ProgramAuxController(ctx, 50, 100);
  aux.Wall = Seconds(Clock::now() - t0);
  aux.Cpu = CpuSeconds() - cpu0;
  ctx.Link.UsbClose(false);
  frames = device->FrameLog();
  aux.Bound =
      static_cast<double>(WireBytes(frames)) / LineBytesPerSecond + PrescribedWaitSeconds(frames, true);
  PrintStage("aux controller", aux);

  // The ratio printed for both comes from the summed times, so the longer stage weighs more. The
  // codes are joined by OR: the result is 0 only if both are 0.
  Stage both{main.Wall + aux.Wall, main.Bound + aux.Bound, main.Cpu + aux.Cpu, main.Code | aux.Code};
  PrintStage("both", both);
}

// Takes a copy, so the caller's order is kept. The list must not be empty; 15 runs give the
// element at index 7.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the embedded image to a file, so that LoadHexFile and objcopy read the same text from
// disk. The process id in the folder's name keeps benchmarks running at once apart.
void HexLoadSpeed() {
  const std::string objcopy = QUENTARIS_OBJCOPY;
  const auto dir = std::filesystem::temp_directory_path() / ("quentaris-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto hex = dir / "FW_32.hex";
  const auto bin = dir / "FW_32.bin";
  const auto res = FindEmbeddedResource(ResNameMainImage, ResTypeHex);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // first load reads the file.
  std::ofstream(hex, std::ios::binary)
      .write(reinterpret_cast<const char*>(res->data()), static_cast<std::streamsize>(res->size()));
  TContext ctx;
  SelectSensorType(ctx, 18);
  constexpr int Runs = 15;
  std::vector<double> ours;
  std::vector<double> theirs;
  bool ok = true;
  for (int i = 0; i < Runs; ++i) {
    auto t0 = Clock::now();
    // The call stands left of &&, so a failed run does not keep later ones from being made and
    // timed.
    ok = LoadHexFile(ctx, hex.string(), 0x3FFFF, 1) && ok;
    ours.push_back(Seconds(Clock::now() - t0) * 1000);
  }
  // With no path set, or one that cannot be executed, the comparison is left out and the rest
  // still runs.
  const bool haveObjcopy = !objcopy.empty() && access(objcopy.c_str(), X_OK) == 0;
  if (haveObjcopy) {
    const std::string cmd = objcopy + " -I ihex -O binary " + hex.string() + " " + bin.string();
    for (int i = 0; i < Runs; ++i) {
      auto t0 = Clock::now();
      ok = std::system(cmd.c_str()) == 0 && ok;
      theirs.push_back(Seconds(Clock::now() - t0) * 1000);
    }
  }
  std::printf("loading FW_32 (%zu bytes of HEX text), median of %d runs:\n", res->size(), Runs);
  std::printf("  LoadHexFile                  %7.2f ms%s\n", Median(ours), ok ? "" : "  (a run failed)");
  if (haveObjcopy) {
    std::printf("  objcopy -I ihex -O binary    %7.2f ms (process start included)\n", Median(theirs));
  } else {
    std::printf("  objcopy not available\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the programming stages, which run in real time and take far longer than loading.
  const bool loadOnly = argc > 1 && std::string(argv[1]) == "--load-only";
  HexLoadSpeed();
  if (loadOnly) return 0;
  std::printf("programming over the simulated link, 115200 baud 8N1, real-time pacing\n");
  ProgramBoth(16);
  ProgramBoth(1);
  return 0;
}
