// Program entry of quentaris-cli: standard streams, terminal checks, Ctrl-C counting.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CliApp.h"

namespace {

std::atomic<int> g_Interrupts{0};
std::atomic<bool> g_Programming{false};

// While devices are being programmed a Ctrl-C is only counted (the update decides what it means); at any
// other time it ends the program as usual.
void OnInterrupt(int sig) {
  if (!g_Programming.load()) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_Interrupts.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  quentaris::cli::TCliEnv env;
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.In = &std::cin;
  env.InIsTerminal = isatty(STDIN_FILENO) != 0;
  env.ErrIsTerminal = isatty(STDERR_FILENO) != 0;
  const char* noColor = std::getenv("NO_COLOR");
  env.Color = env.ErrIsTerminal && (noColor == nullptr || *noColor == '\0');
  env.LinkEnv = std::getenv("QUENTARIS_LINK");
  env.Interrupts = &g_Interrupts;
  env.Programming = &g_Programming;
  const int rc = quentaris::cli::RunCli(args, env);
  std::cout.flush();
  return rc;
}
