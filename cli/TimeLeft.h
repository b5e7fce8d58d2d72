// The time-left estimate of one update, from the known durations of its stages and what it has shown so far.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "UiHost.h"

namespace quentaris::cli {

// How long a stage takes with a real device: the part that is fixed waiting (pauses the sequence makes,
// the device's restart) and the part that goes with the speed of the line. The percent range is the share
// of the progress bar the stage moves; a wait does not move it.
struct TStageModel {
  double WaitSeconds;
  double TransferSeconds;
  int FromPercent;
  int ToPercent;
  double LeadSeconds = 0;  // the part of the wait that comes before the bar moves
};

// Indexed by TUpdateStage.
inline constexpr std::size_t kStageCount = 12;
const std::array<TStageModel, kStageCount>& StageModels();
// The stages in the order a run goes through them: an update's, or a read-back's (verify, read).
const std::vector<TUpdateStage>& StageSequence(bool readBack);

// Fed with the stage changes and percents of one update (with the time each came); says how long is left.
// The first transfer stage tells how fast this line is against a real device's (a simulated device
// answers at once), and the later transfer stages are scaled by that; waits keep their known length.
class TTimeLeft {
 public:
  using TClock = std::chrono::steady_clock;

  void Start(TClock::time_point t);
  void Stage(TUpdateStage stage, TClock::time_point t);
  void Percent(int percent, TClock::time_point t);

  // Seconds left at time t; empty before the start and until the line's speed is known.
  [[nodiscard]] std::optional<double> Left(TClock::time_point t) const;
  // The share of the whole run done at time t, in [0, 1): the time it has taken against that time and what is
  // left, so the waits count as much as the transfers do. Before the line's speed is known, the stages'
  // known lengths stand in. Never 1: only the outcome completes a run.
  [[nodiscard]] double Done(TClock::time_point t) const;
  // The whole update's expected length, as known at the start (for the benchmark and the docs).
  [[nodiscard]] static double Nominal();

 private:
  // This line's transfer time against a real device's; empty while too little has been seen.
  [[nodiscard]] std::optional<double> SpeedFactor(TClock::time_point t) const;
  [[nodiscard]] double StageFraction(TClock::time_point t) const;

  bool m_Started = false;
  TClock::time_point m_StartAt;
  bool m_ReadBack = false;  // a read-back's stages came: its sequence, not the update's
  TUpdateStage m_Stage = TUpdateStage::Preparing;
  TClock::time_point m_StageBegin;
  int m_Percent = 0;
  TClock::time_point m_PercentAt;  // when the bar reached m_Percent
  // Transfer stages finished so far: their real length beyond the fixed waits, and the nominal one.
  double m_TransferDone = 0;
  double m_TransferNominalDone = 0;
};

}  // namespace quentaris::cli
