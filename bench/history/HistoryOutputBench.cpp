// Figures of `history` with a million recorded attempts, as a person meets them: the real program's peak
// memory, its first line and its end, and the import of a history.jsonl that long, first and after lines were
// added. Usage: quentaris_history_output_bench [PROGRAM] [ATTEMPTS] [CACHE]. PROGRAM is the quentaris-cli to
// measure (default: the one built beside this benchmark), so an older build can be measured against the same
// store. The store and the old file are made once in CACHE (default: a folder of the build) and kept for
// later runs. Prints the figures; asserts nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HistoryStore.h"

namespace {

using quentaris::THistoryEntry;
using quentaris::THistoryStore;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Attempts of every kind the program records: updates that succeed, fail with a reason, or were left started,
// and verify runs with their controllers' results.
THistoryEntry Attempt(int k) {
  const int devices = 5000;
  const int device = k % devices;
  THistoryEntry e;
  char text[64];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:%02dZ", 1 + k / 2000000 % 12, 1 + k / 70000 % 28,
                k / 3600 % 24, k / 60 % 60, k % 60);
  e.Time = text;
  e.FrontEnd = k % 3 == 0 ? "window" : k % 7 == 0 ? "station" : "cli";
  e.DeviceSerial = std::to_string(100000 + device);
  std::snprintf(text, sizeof text, "QT%06d", device);
  e.UsbSerial = text;
  e.Description = k % 2 == 0 ? "QUENTARIS TQ" : "QUENTARIS TQ-650";
  e.Variant = k % 2 == 0 ? "TQ" : "TQ-650";
  e.VersionBefore = "V2.80";
  e.CarriedVersion = "V2.81";
  const int kind = k % 20;
  if (kind == 19) {
    e.Kind = "verify";
    e.Outcome = k % 40 == 19 ? "success" : "failure";
    e.FailedStep = "none";
    e.MainResult = "matches";
    e.AuxResult = e.Outcome == "success" ? "matches" : "differs";
    e.MainSha256 = std::string(64, 'a');
    e.AuxSha256 = std::string(64, 'b');
    e.Detail = e.Outcome == "success" ? "both controllers hold the carried firmware"
                                      : "the auxiliary controller differs from the carried firmware";
    e.VersionAfter = "V2.81";
  } else if (kind < 15) {
    e.Outcome = "success";
    e.FailedStep = "none";
    e.VersionAfter = "V2.81";
    e.Detail = "updated";
    e.MainTouched = true;
  } else if (kind == 18) {
    e = quentaris::StartedEntry(e);
  } else {
    e.Outcome = "failure";
    e.FailedStep = kind == 15 ? "identify" : "verify-aux";
    e.ResultCode = kind == 15 ? 0 : 11;
    e.Detail = kind == 15
                   ? "the device did not answer command 37"
                   : "verification of the auxiliary controller found a difference at address 0x00100 (the "
                     "device's result code 11)";
    e.MainTouched = kind != 15;
  }
  e.DurationSeconds = 20.0 + (k % 1000) / 100.0;
  return e;
}

struct TRun {
  double FirstLineS = -1;  // the first line break on standard output
  double EndS = 0;         // the program's end
  std::size_t Bytes = 0;
  long PeakKb = 0;  // ru_maxrss of the program alone
  int Exit = -1;
};

// How the output is read: as fast as it comes, slowly (a person paging through it, a slow pipe), or up to the
// first line and no further (history | head -1).
struct TReader {
  int PauseMicros = 0;  // after each read of up to 64 KiB
  bool FirstLineOnly = false;
};

// Runs the program with XDG_STATE_HOME=state and reads its standard output as reader says.
TRun Run(const std::string& program, const std::string& state, const std::vector<std::string>& args,
         TReader reader = {}) {
  TRun r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.FirstLineS < 0 && std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)) != nullptr) {
      r.FirstLineS = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    r.Bytes += static_cast<std::size_t>(n);
    if (reader.FirstLineOnly && r.FirstLineS >= 0) break;
    if (reader.PauseMicros > 0) ::usleep(static_cast<useconds_t>(reader.PauseMicros));
  }
  ::close(out[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.EndS = std::chrono::duration<double>(Clock::now() - t0).count();
  r.PeakKb = usage.ru_maxrss;
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void Print(const std::string& what, const TRun& r) {
  std::printf("%-44s first line %7.3f s  end %7.2f s  peak %8.1f MB  output %8.1f MB  exit %d\n",
              what.c_str(), r.FirstLineS, r.EndS, static_cast<double>(r.PeakKb) / 1024,
              static_cast<double>(r.Bytes) / 1e6, r.Exit);
  std::fflush(stdout);
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// The store with attempts rows, made once under another name and renamed into place complete.
bool MakeStore(const fs::path& folder, int attempts) {
  const fs::path store = folder / "quentaris" / "history.sqlite3";
  std::string error;
  if (fs::exists(store)) {
    auto s = THistoryStore::Open(store.string(), error, false);
    if (s && s->Count(error) == attempts) return true;
  }
  const fs::path making = folder.string() + ".making";
  fs::remove_all(making);
  fs::remove_all(folder);
  const auto t0 = Clock::now();
  {
    auto s = THistoryStore::Open((making / "quentaris" / "history.sqlite3").string(), error);
    if (!s) return Fail(error);
    std::vector<THistoryEntry> batch;
    for (int k = 0; k < attempts; ++k) {
      batch.push_back(Attempt(k));
      if (batch.size() == 100000 || k + 1 == attempts) {
        if (!s->AppendAll(batch, error)) return Fail(error);
        batch.clear();
      }
    }
  }
  fs::rename(making, folder);
  std::printf("(made a store of %d attempts in %.1f s)\n", attempts,
              std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

// The old file with attempts lines (from attempt first on), made once and kept.
bool MakeOldFile(const fs::path& file, int first, int attempts) {
  if (fs::exists(file)) return true;
  const fs::path making = file.string() + ".making";
  {
    std::ofstream out(making, std::ios::binary);
    for (int k = first; k < first + attempts; ++k) out << quentaris::HistoryLine(Attempt(k)) << '\n';
    if (!out) return Fail(making.string() + ": cannot write");
  }
  fs::rename(making, file);
  return true;
}

// Read directly, read-only: an open through the store would import what the program measured left out.
std::int64_t CountIn(const fs::path& state) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2((state / "quentaris" / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM attempts", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      count = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 && *argv[1] != '\0' ? argv[1] : QUENTARIS_CLI_PATH;
  const int attempts = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const fs::path cache = argc > 3 ? fs::path(argv[3]) : fs::path(QUENTARIS_BENCH_CACHE);
  const fs::path stored = cache / ("store-" + std::to_string(attempts));
  const fs::path oldFile = cache / ("history-" + std::to_string(attempts) + ".jsonl");
  const fs::path added = cache / "history-added.jsonl";
  constexpr int kAdded = 10000;
  if (!MakeStore(stored, attempts) || !MakeOldFile(oldFile, 0, attempts) ||
      !MakeOldFile(added, attempts, kAdded)) {
    return 1;
  }
  std::printf("%s, %d attempts (store %.0f MB, history.jsonl %.0f MB)\n", program.c_str(), attempts,
              static_cast<double>(fs::file_size(stored / "quentaris" / "history.sqlite3")) / 1e6,
              static_cast<double>(fs::file_size(oldFile)) / 1e6);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history"}, std::vector<std::string>{"history", "--json"},
        std::vector<std::string>{"history", "--jsonl"}, std::vector<std::string>{"history", "--limit", "20"},
        std::vector<std::string>{"history", "--json", "--limit", "500000"}}) {
    std::string what;
    for (const auto& a : args) what += (what.empty() ? "" : " ") + a;
    Print(what, Run(program, stored.string(), args));
  }
  // A reader that takes 64 KiB every 2 ms (about 30 MB/s): the output must not gather in the program's
  // memory.
  Print("history, read slowly", Run(program, stored.string(), {"history"}, TReader{2000, false}));
  // history | head -1: the pipe closes after the first line.
  Print("history, pipe closed after the first line",
        Run(program, stored.string(), {"history"}, TReader{0, true}));

  // The import: a folder with the old file alone, as an earlier version left it; then lines added to it (an
  // earlier version running beside this one), then nothing new.
  const fs::path importing = cache / "import";
  fs::remove_all(importing);
  fs::create_directories(importing / "quentaris");
  const fs::path legacy = importing / "quentaris" / "history.jsonl";
  fs::copy_file(oldFile, legacy);
  Print("first import (history --limit 1)", Run(program, importing.string(), {"history", "--limit", "1"}));
  std::printf("  the store holds %lld attempts\n", static_cast<long long>(CountIn(importing)));
  {
    std::ofstream out(legacy, std::ios::binary | std::ios::app);
    std::ifstream in(added, std::ios::binary);
    out << in.rdbuf();
  }
  Print(std::to_string(kAdded) + " lines added, then history --limit 1",
        Run(program, importing.string(), {"history", "--limit", "1"}));
  std::printf("  the store holds %lld attempts\n", static_cast<long long>(CountIn(importing)));
  Print("nothing added, history --limit 1", Run(program, importing.string(), {"history", "--limit", "1"}));

  // The cost of that check at each open of the store (the library built with this benchmark).
  for (const bool withOldFile : {false, true}) {
    if (!withOldFile) fs::rename(legacy, cache / "import-set-aside.jsonl");
    if (withOldFile) fs::rename(cache / "import-set-aside.jsonl", legacy);
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
      std::string error;
      const auto t0 = Clock::now();
      auto s = THistoryStore::Open((importing / "quentaris" / "history.sqlite3").string(), error, false);
      s.reset();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("open and close %-32s median %.3f ms  p90 %.3f ms\n",
                withOldFile ? "(history.jsonl unchanged)" : "(no history.jsonl)", ms[ms.size() / 2],
                ms[ms.size() * 9 / 10]);
  }
  fs::remove_all(importing);
  return 0;
}
