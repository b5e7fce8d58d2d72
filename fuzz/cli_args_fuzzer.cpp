// Fuzz harness for the command line's argument parsing: any argument list ends in options or a clean exit.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "CliApp.h"
#include "FuzzInput.h"

using quentaris::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as in a process's argument block.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size && args.size() <= 40; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  quentaris::cli::TCliOptions options;
  std::ostringstream out;
  std::ostringstream err;
  int exitCode = -1;
  if (quentaris::cli::ParseCliArguments(args, options, out, err, exitCode)) {
    Expect(options.Command != quentaris::cli::TCommand::None, "parsed without a command");
    Expect(options.Jobs >= 1 && options.Jobs <= 64, "jobs outside 1..64");
    Expect(options.Simulate >= 0 && options.Simulate <= 64, "simulated devices outside 0..64");
    Expect(options.Link.empty() || options.Link == "ftdi" || options.Link == "tty" || options.Link == "sim",
           "unknown link accepted");
  } else {
    Expect(exitCode == 0 || exitCode == 2, "ended with an exit code other than 0 or 2");
    Expect(exitCode == 0 || !err.str().empty(), "usage error without a message");
  }
  return 0;
}
