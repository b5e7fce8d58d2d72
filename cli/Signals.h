// The program's signals: Ctrl-C, SIGTERM and SIGHUP counted while devices are programmed, closed pipes ignored.
#pragma once

#include "CliApp.h"

namespace quentaris::cli {

// Installs the handlers and points env's counters and programming flag at them; main calls it once.
// While devices are being programmed the handlers only count (the job runner decides what each means);
// at any other time these signals end the program as usual. A signal the program was started with
// ignored (nohup, a background job) stays ignored. SIGPIPE is ignored throughout: a reader that went away
// (a pipe through tee or head ended with Ctrl-C) turns writes into failures, and what cannot be written is
// dropped, instead of ending the program in the middle of an update.
void InstallSignalHandlers(TCliEnv& env);

}  // namespace quentaris::cli
