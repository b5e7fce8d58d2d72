// Figures of the history store with a million recorded attempts: look-up of an unfinished device, append.
// Usage: quentaris_history_bench [FOLDER] [ATTEMPTS]; the store is made in FOLDER (default: TMPDIR or /tmp)
// and removed afterwards. Prints min/median/max; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HistoryStore.h"

namespace {

using quentaris::THistoryEntry;
using quentaris::THistoryStore;
using Clock = std::chrono::steady_clock;

THistoryEntry Attempt(int device, int k) {
  THistoryEntry e;
  e.Time = "2026-12-16T07:00:00Z";
  e.FrontEnd = k % 3 == 0 ? "window" : "cli";
  e.DeviceSerial = std::to_string(100000 + device);
  char usb[16];
  std::snprintf(usb, sizeof usb, "QT%06d", device);
  e.UsbSerial = usb;
  e.Description = "QUENTARIS TQ";
  e.Variant = "TQ";
  e.VersionBefore = "V2.80";
  e.CarriedVersion = "V2.81";
  // Most attempts succeed; some fail before the main controller, some after it (the newest of some devices).
  const int kind = (k + device) % 10;
  e.Outcome = kind < 7 ? "success" : "failure";
  e.FailedStep = kind < 7 ? "none" : kind == 7 ? "identify" : "verify-aux";
  e.ResultCode = kind >= 8 ? 11 : 0;
  e.VersionAfter = kind < 7 ? "V2.81" : "";
  e.Detail = kind < 7 ? "updated" : "verification of the auxiliary controller found a difference";
  e.DurationSeconds = 27.3;
  e.MainTouched = kind != 7;
  return e;
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // The 99th percentile apart from the maximum: on a shared machine the maximum is often a preemption.
  std::printf("%-48s n=%-5zu min %7.3f ms  median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, ms.size(),
              ms.front(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

std::vector<double> Time(int n, const std::function<void(int)>& body) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    body(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const int attempts = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int devices = std::max(1, attempts / 5);
  const auto dir = base / ("quentaris-history-bench-" + std::to_string(getpid()));
  const std::string path = (dir / "quentaris" / "history.sqlite3").string();
  std::string error;
  auto store = THistoryStore::Open(path, error);
  if (!store) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Five attempts per device, devices interleaved as a production line records them.
  const auto fill0 = Clock::now();
  std::vector<THistoryEntry> batch;
  for (int i = 0; i < attempts; ++i) {
    batch.push_back(Attempt(i % devices, i / devices));
    if (batch.size() == 20000 || i + 1 == attempts) {
      if (!store->AppendAll(batch, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      batch.clear();
    }
  }
  const double fillS = std::chrono::duration<double>(Clock::now() - fill0).count();
  std::uintmax_t bytes = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir / "quentaris")) bytes += f.file_size();
  std::printf("%d attempts of %d devices recorded in %.1f s; store %.1f MB (with its log)\n", attempts, devices,
              fillS, static_cast<double>(bytes) / 1e6);
  std::printf("plan with device serial: %s\nplan by USB serial only: %s\n", store->UnfinishedPlan(true).c_str(),
              store->UnfinishedPlan(false).c_str());

  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, devices - 1);
  int unfinished = 0;
  const auto lookup = [&](THistoryStore& s, int device, bool withSerial) {
    std::optional<THistoryEntry> found;
    char usb[16];
    std::snprintf(usb, sizeof usb, "QT%06d", device);
    if (!s.FindUnfinished(withSerial ? std::to_string(100000 + device) : std::string(), usb, found, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    unfinished += found ? 1 : 0;
  };
  Print("unfinished look-up (store open)", Time(2000, [&](int) { lookup(*store, pick(rng), true); }));
  Print("unfinished look-up by USB serial (store open)", Time(2000, [&](int) { lookup(*store, pick(rng), false); }));
  // As `list`, `update` and the station do it: open the store, ask, close.
  Print("unfinished look-up with open and close", Time(500, [&](int) {
          std::optional<THistoryEntry> found;
          char usb[16];
          const int device = pick(rng);
          std::snprintf(usb, sizeof usb, "QT%06d", device);
          quentaris::FindUnfinishedIn(path, std::to_string(100000 + device), usb, found, error);
        }));
  std::printf("(%d of the looked-up devices were unfinished)\n", unfinished);
  // Each append is a transaction synced to the disk, as a front end makes it.
  Print("append (store open)", Time(300, [&](int i) { store->Append(Attempt(i % devices, 9), error); }));
  Print("append with open and close", Time(300, [&](int i) {
          quentaris::AppendHistory(Attempt(i % devices, 9), error, path);
        }));
  Print("started record, then its outcome (two commits)", Time(200, [&](int i) {
          quentaris::THistoryAttempt attempt(path);
          attempt.Start(Attempt(i % devices, 0), error);
          attempt.Finish(Attempt(i % devices, 0), error);
        }));
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
