// Runs one job per device on a few worker threads while the calling thread draws progress and counts Ctrl-C;
// each job's view of its progress line.
#include "JobRunner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

namespace quentaris::cli {

namespace {

struct TInterruptWatch {
  int Seen = 0;
  int Terminations = 0;
  int Hangups = 0;
  std::chrono::steady_clock::time_point FirstAt;
  bool Warned = false;
};

// "Stopping ..." for one device or several, told apart from those a stop no longer reaches: a device past
// its last safe point finishes, and the person who asked to stop must know that at once, not after it.
std::string StoppingText(TProgressBoard& board, std::size_t devices) {
  const TProgressBoard::TRunningCount now = board.Running();
  const std::size_t past = now.PastLastSafePoint;
  if (past > 0 && past == now.Running) {
    if (past > 1) {
      return "all " + std::to_string(past) + " devices still working are past their last safe point and will "
             "finish; the program ends then.";
    }
    return devices > 1 ? "the one device still working is past its last safe point and will finish; the program "
                         "ends then."
                       : "the device is past its last safe point and will finish; the program ends then.";
  }
  if (past > 0) {
    return "stopping each device at its next safe point; " + std::to_string(past) + (past > 1 ? " are" : " is") +
           " past the last one and will finish. The links are closed then.";
  }
  return devices > 1 ? "stopping each device at its next safe point; the links are closed then."
                     : "stopping at the next safe point; the link is closed then.";
}

void WatchInterrupts(TCliEnv& env, TProgressBoard& board, std::atomic<bool>& stop, TInterruptWatch& w,
                     std::size_t devices, const char* firstPress) {
  if (env.Interrupts == nullptr) return;
  const int now = env.Interrupts->load();
  for (; w.Seen < now; ++w.Seen) {
    if (stop) continue;
    const auto t = std::chrono::steady_clock::now();
    if (!w.Warned || t - w.FirstAt > std::chrono::seconds(5)) {
      w.Warned = true;
      w.FirstAt = t;
      // The update's warning speaks of the devices when there are several, and of what a stop leaves them
      // with now: once every running one has its main controller complete, that is an unfinished device.
      const char* text = firstPress;
      if (std::string_view(firstPress) == kUpdateFirstPress) {
        const TProgressBoard::TRunningCount running = board.Running();
        const bool mainDone = running.Running > 0 && running.MainComplete == running.Running;
        text = mainDone ? (devices > 1 ? kUpdateFirstPressMainDoneSeveral : kUpdateFirstPressMainDone)
                        : (devices > 1 ? kUpdateFirstPressSeveral : kUpdateFirstPress);
      }
      board.Message(text);
    } else {
      stop = true;
      std::string text = StoppingText(board, devices);
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      board.Message(text);
    }
  }
}

// SIGTERM is the system's or a supervisor's request to end: a stop at the next safe point at once, as a second
// Ctrl-C. SIGHUP (the terminal or the SSH session went away) only means that nobody sees the output any
// more: the update runs to its end, and output that cannot be written is dropped by the failing streams.
void WatchOtherSignals(TCliEnv& env, TProgressBoard& board, std::atomic<bool>& stop, TInterruptWatch& w,
                       std::size_t devices) {
  if (env.Terminations != nullptr && env.Terminations->load() != w.Terminations) {
    w.Terminations = env.Terminations->load();
    if (!stop) {
      stop = true;
      board.Message(std::string("Asked to terminate: ") + StoppingText(board, devices));
    }
  }
  if (env.Hangups != nullptr && env.Hangups->load() != w.Hangups) {
    w.Hangups = env.Hangups->load();
    board.Message(devices > 1 ? "The terminal hung up: the updates go on to their end."
                              : "The terminal hung up: the update goes on to its end.");
  }
}

}  // namespace

void RunJobsInParallel(std::size_t count, int jobs, TCliEnv& env, TProgressBoard& board,
                       const std::function<void(std::size_t k, const std::atomic<bool>& stop)>& job,
                       const char* firstPress) {
  if (count == 0) return;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{0};
  // Presses from here on count: taken before the handler starts counting them.
  TInterruptWatch watch;
  watch.Seen = env.Interrupts != nullptr ? env.Interrupts->load() : 0;
  watch.Terminations = env.Terminations != nullptr ? env.Terminations->load() : 0;
  watch.Hangups = env.Hangups != nullptr ? env.Hangups->load() : 0;
  if (env.Programming != nullptr) *env.Programming = true;
  const int workersWanted = std::clamp<int>(jobs, 1, static_cast<int>(count));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(workersWanted));
  running = workersWanted;
  for (int w = 0; w < workersWanted; ++w) {
    workers.emplace_back([&] {
      for (std::size_t k = next++; k < count; k = next++) job(k, stop);
      --running;
    });
  }
  while (running > 0) {
    board.Render();
    WatchInterrupts(env, board, stop, watch, count, firstPress);
    WatchOtherSignals(env, board, stop, watch, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : workers) t.join();
  board.Render();
  if (env.Programming != nullptr) *env.Programming = false;
}

void TJobUi::SetProgressPosition(int position) {
  m_Position = std::clamp(position, 0, 100);
  m_Board.Percent(m_Line, m_Position);
  if (m_Events != nullptr) m_Events->Progress(m_Ids, m_Stage, m_Position);
}

void TJobUi::StageChanged(TUpdateStage stage) {
  m_Stage = stage;
  m_Board.Stage(m_Line, stage);
  if (m_Events != nullptr) m_Events->Stage(m_Ids, stage, m_Position);
}

void TJobUi::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!m_Quick) std::this_thread::sleep_until(deadline);
}

}  // namespace quentaris::cli
