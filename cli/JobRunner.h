// Runs one job per device on a few worker threads while the calling thread draws progress and counts Ctrl-C.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "CliApp.h"
#include "Progress.h"

namespace quentaris::cli {

// Calls job(k, stop) for k in [0, count) on at most `jobs` threads. The first Ctrl-C only warns; a second
// within 5 s sets stop, which each job looks at between its stages. SIGTERM sets stop at once; SIGHUP lets
// the jobs run to their end.
void RunJobsInParallel(std::size_t count, int jobs, TCliEnv& env, TProgressBoard& board,
                       const std::function<void(std::size_t k, const std::atomic<bool>& stop)>& job);

}  // namespace quentaris::cli
