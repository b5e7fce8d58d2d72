// Program entry of quentaris-cli: standard streams, terminal checks, signals.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CliApp.h"
#include "Signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quentaris::cli::TCliEnv env;
  quentaris::cli::InstallSignalHandlers(env);
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.In = &std::cin;
  env.InIsTerminal = isatty(STDIN_FILENO) != 0;
  env.ErrIsTerminal = isatty(STDERR_FILENO) != 0;
  struct stat out {};
  struct stat err {};
  env.OutSameTerminal = env.ErrIsTerminal && isatty(STDOUT_FILENO) != 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                        fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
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
  std::cout.flush();
  return rc;
}
