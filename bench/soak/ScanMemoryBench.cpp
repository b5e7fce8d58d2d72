// Prints the resident size of a process whose scanning thread runs pass after pass, early on and much later.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ScanPublication.h"
#include "SimBus.h"
#include "TrdScanIdent.h"
#include "WindowThread.h"

using namespace quentaris;

namespace {

// Resident set in KiB, as the kernel counts it.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::atol(argv[1]) : 10000;
  const long early = argc > 2 ? std::atol(argv[2]) : 100;
  if (passes <= early || early <= 0) {
    std::fprintf(stderr, "usage: bench_scan_memory [passes > early] [early > 0]\n");
    return 2;
  }

  // Three devices and another maker's product; now and then one leaves and comes back, the driver's order
  // turns round, or a device stops answering for a while, so the list the window keeps changes too.
  auto bus = std::make_shared<sim::SimBus>();
  std::vector<std::shared_ptr<sim::SimDevice>> devices;
  for (int i = 0; i < 3; ++i) {
    sim::SimModel m;
    m.UsbSerial = "QT00000" + std::to_string(i + 1);
    m.SerialNo = 100001 + i;
    devices.push_back(bus->Plug(m));
  }
  bus->PlugForeign("FT232R USB UART", "FT000001");
  TContext ctx;
  ctx.Link.SetBackend(bus);
  ctx.Link.ReportSwitch = false;
  auto queue = std::make_shared<TWindowQueue>();

  // The window's side of a publication, as the main window keeps it.
  std::vector<TDeviceData> devLst;
  bool devLstUpd = true;
  long published = 0;
  long listed = 0;
  long rssEarly = 0;
  bool away = false;
  auto thread = TTrdScanIdent::Create(
      true, ctx, queue,
      [&](const std::vector<TDeviceData>& scan) {
        ++published;
        listed += static_cast<long>(scan.size());
        if (ScanChanged(scan, devLst, devLstUpd)) devLst = scan;
        // The simulator logs every frame for tests; that log is the simulator's memory, not the program's.
        for (const auto& d : devices) d->ClearFrameLog();
        if (published % 50 == 0) {
          switch ((published / 50) % 3) {
            case 0:
              bus->Reverse();
              break;
            case 1:
              away ? bus->Plug(devices[1]) : bus->Unplug(devices[1]);
              away = !away;
              break;
            default: {
              sim::SimFaults f;
              f.NoReply = !devices[2]->Faults().NoReply;
              devices[2]->SetFaults(f);
              break;
            }
          }
        }
        if (published == early) rssEarly = ResidentKiB();
      },
      // No real sleep between passes: the cycle's 250 ms would only stretch the run.
      TClockSleep{{}, [](std::chrono::milliseconds) {}});
  const TThreadHandle handle = thread->Handle();
  const auto start = std::chrono::steady_clock::now();
  thread->Start();
  thread.reset();
  while (published < passes) {
    queue->WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  const long rssLate = ResidentKiB();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  handle.Terminate();
  while (!handle.Finished()) {
    queue->WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  queue->Close();

  std::printf("scan passes: %ld in %.1f s (%.0f passes/s)\n", published, seconds,
              static_cast<double>(published) / seconds);
  std::printf("devices identified per pass: %.2f on average\n",
              static_cast<double>(listed) / static_cast<double>(published));
  std::printf("resident after %ld passes: %ld KiB\n", early, rssEarly);
  std::printf("resident after %ld passes: %ld KiB\n", passes, rssLate);
  std::printf("difference: %+ld KiB (%s 1 MiB)\n", rssLate - rssEarly,
              std::labs(rssLate - rssEarly) <= 1024 ? "within" : "beyond");
  return 0;
}
