// Program entry of quentaris-cli: standard streams, terminal checks, signals.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CliApp.h"
#include "OutputQueue.h"
#include "Signals.h"

int main(int argc, char** argv) {
  using quentaris::cli::TOutputQueue;
  using quentaris::cli::TQueuedStream;
  std::vector<std::string> args(argv + 1, argv + argc);
  quentaris::cli::TCliEnv env;
  quentaris::cli::InstallSignalHandlers(env);
  // Standard output and error are written by threads of their own: a reader that stops reading holds up
  // neither the updates nor the signal watch. Progress on standard error may be dropped while it lags.
  auto outQueue = std::make_unique<TOutputQueue>(TOutputQueue::FdSink(STDOUT_FILENO));
  auto errQueue = std::make_unique<TOutputQueue>(TOutputQueue::FdSink(STDERR_FILENO));
  TQueuedStream out(*outQueue, false);
  TQueuedStream err(*errQueue, true);
  env.Out = &out;
  env.OutQueue = outQueue.get();
  env.Err = &err;
  env.In = &std::cin;
  env.InIsTerminal = isatty(STDIN_FILENO) != 0;
  env.ErrIsTerminal = isatty(STDERR_FILENO) != 0;
  struct stat outStat {};
  struct stat errStat {};
  env.OutSameTerminal = env.ErrIsTerminal && isatty(STDOUT_FILENO) != 0 && fstat(STDOUT_FILENO, &outStat) == 0 &&
                        fstat(STDERR_FILENO, &errStat) == 0 && outStat.st_rdev == errStat.st_rdev;
  const auto caps = quentaris::cli::TerminalCapsFor(
      env.ErrIsTerminal, std::getenv("TERM"), std::getenv("NO_COLOR"),
      quentaris::cli::Utf8Locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")));
  env.ErrLive = caps.Live;
  env.Color = caps.Color;
  env.Unicode = caps.Unicode;
  env.ErrSize = [] { return quentaris::cli::TerminalSizeOf(STDERR_FILENO); };
  env.OutSize = [] { return quentaris::cli::TerminalSizeOf(STDOUT_FILENO); };
  env.LinkEnv = std::getenv("QUENTARIS_LINK");
  const int rc = quentaris::cli::RunCli(args, env);
  out.flush();
  err.flush();
  // Whatever is queued is written before the program ends, however long its reader takes, unless a signal
  // asked the program to end (a hang-up too): then a stalled reader gets half a second more, and what it did
  // not take is lost.
  const auto stopAsked = [&env] {
    return env.Terminations->load() > 0 || env.Interrupts->load() > 0 || env.Hangups->load() > 0;
  };
  for (TOutputQueue* q : {outQueue.get(), errQueue.get()}) {
    while (!q->Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
      if (stopAsked()) break;
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  const bool drained = outQueue->Drain(until) && errQueue->Drain(until);
  outQueue->Close(!drained);
  errQueue->Close(!drained);
  return rc;
}
