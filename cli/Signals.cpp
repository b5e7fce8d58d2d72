// The program's signals: Ctrl-C, SIGTERM and SIGHUP counted while devices are programmed, closed pipes ignored.
#include "Signals.h"

#include <signal.h>

#include <atomic>

namespace quentaris::cli {

namespace {

std::atomic<int> g_Interrupts{0};
std::atomic<int> g_Terminations{0};
std::atomic<int> g_Hangups{0};
std::atomic<bool> g_Programming{false};

void OnSignal(int sig) {
  if (!g_Programming.load()) {
    // Blocked until the handler returns, then the default action ends the program.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  switch (sig) {
    case SIGINT: g_Interrupts.fetch_add(1); break;
    case SIGTERM: g_Terminations.fetch_add(1); break;
    case SIGHUP: g_Hangups.fetch_add(1); break;
    default: break;
  }
}

}  // namespace

void InstallSignalHandlers(TCliEnv& env) {
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) would end the program in the middle of programming at the trace's or the
  // history's next write; ignored, that write fails with EFBIG instead and is dropped with a warning.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  env.Interrupts = &g_Interrupts;
  env.Terminations = &g_Terminations;
  env.Hangups = &g_Hangups;
  env.Programming = &g_Programming;
}

}  // namespace quentaris::cli
