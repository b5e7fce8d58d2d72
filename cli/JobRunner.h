// Runs one job per device on a few worker threads while the calling thread draws progress and counts Ctrl-C;
// each job's view of its progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "CliApp.h"
#include "EventWriter.h"
#include "Progress.h"
#include "UiHost.h"

namespace quentaris::cli {

// What the first Ctrl-C says while devices are being programmed.
inline constexpr const char* kUpdateFirstPress =
    "Stopping now leaves the device without working firmware until it is updated again. The update goes on; "
    "press Ctrl-C again within 5 s to stop at the next safe point.";
// The same once every device being programmed has its main controller complete (from its first restart on).
inline constexpr const char* kUpdateFirstPressMainDone =
    "Stopping now leaves the device unfinished: its main controller holds the new firmware, its auxiliary "
    "controller does not yet. The update goes on; press Ctrl-C again within 5 s to stop at the next safe point.";
inline constexpr const char* kUpdateFirstPressMainDoneSeveral =
    "Stopping now leaves the devices unfinished: their main controllers hold the new firmware, their auxiliary "
    "controllers do not yet. The updates go on; press Ctrl-C again within 5 s to stop at the next safe point.";
inline constexpr const char* kUpdateFirstPressSeveral =
    "Stopping now leaves the devices without working firmware until they are updated again. The updates go on; "
    "press Ctrl-C again within 5 s to stop at the next safe point.";

// Calls job(k, stop) for k in [0, count) on at most `jobs` threads. The first Ctrl-C only warns with
// firstPress (the update's in its plural form for several devices); a second within 5 s sets stop, which
// each job looks at between its stages. SIGTERM sets stop at once; SIGHUP lets the jobs run to their end.
void RunJobsInParallel(std::size_t count, int jobs, TCliEnv& env, TProgressBoard& board,
                       const std::function<void(std::size_t k, const std::atomic<bool>& stop)>& job,
                       const char* firstPress = kUpdateFirstPress);

// A job's window: its progress and stage go to its line on the board.
class TJobUi : public IUiHost {
 public:
  // events, when given, get the job's stages and progress as the board does, for the device ids.
  TJobUi(TProgressBoard& board, std::size_t line, bool quickWaits, TEventWriter* events = nullptr, TDeviceIds ids = {})
      : m_Board(board), m_Line(line), m_Quick(quickWaits), m_Events(events), m_Ids(std::move(ids)) {}
  [[nodiscard]] int ProgressPosition() const override { return m_Position; }
  void SetProgressPosition(int position) override;
  void SetProgressVisible(bool) override {}
  void PanelText(const std::u16string&) override {}
  void ProcessMessages() override {}
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override;
  // Nobody can answer a question in the middle of an update here: a doubtful image is refused.
  bool AskYesCancel(const std::u16string&) override { return false; }
  void StageChanged(TUpdateStage stage) override;

 private:
  TProgressBoard& m_Board;
  std::size_t m_Line;
  bool m_Quick;
  TEventWriter* m_Events;
  TDeviceIds m_Ids;
  int m_Position = 0;
  TUpdateStage m_Stage = TUpdateStage::Preparing;
};

}  // namespace quentaris::cli
