// The time-left estimate: known stage lengths, scaled by how fast this line turns out to be.
#include "TimeLeft.h"

#include <algorithm>

namespace quentaris::cli {

namespace {

using TSeconds = std::chrono::duration<double>;

// A stage whose share of the bar is at least this far along is projected partly from its own pace.
constexpr double kOwnPaceFrom = 0.05;
// Nominal transfer seconds seen before the line's speed counts as known.
constexpr double kSpeedEvidence = 0.5;
// A wait that runs past its known length: assume this much more, rather than none.
constexpr double kOverdueGuess = 1.0;
// The most of a run that counts as done before its outcome is known.
constexpr double kNeverDone = 0.99;

}  // namespace

// Measured with bench/timeleft against the paced simulator (115200 baud with the chip's latency timer, the
// device's restart 1.5 s); the waits are the sequence's own pauses plus that restart and the watch finding
// the device again.
const std::array<TStageModel, kStageCount>& StageModels() {
  static const std::array<TStageModel, kStageCount> models{{
      {0.1, 0.0, 0, 0},         // Preparing: the image is extracted and read
      {0.0, 0.1, 0, 0},         // Identifying
      {1.0, 23.1, 0, 25, 0.5},  // WritingMain: a pause before and after
      {0.0, 29.0, 25, 50},      // VerifyingMain
      {1.6, 0.0, 50, 50},       // WaitingMain: the restart
      {0.2, 0.0, 50, 50},       // ProbingAux: two short pauses
      {10.7, 6.0, 50, 66},      // ErasingAux: a pause after each page
      {6.7, 9.9, 66, 82},       // WritingAux: a pause after each page
      {0.0, 22.5, 82, 100},     // VerifyingAux
      {6.6, 0.0, 100, 100},     // WaitingAux: the sequence's 6.5 s, then the watch finds the device
      // A read-back reads what an update verifies: those lengths, not measured on their own.
      {0.0, 29.0, 0, 50},    // ReadingMain
      {0.0, 22.5, 50, 100},  // ReadingAux
  }};
  return models;
}

const std::vector<TUpdateStage>& StageSequence(bool readBack) {
  using S = TUpdateStage;
  static const std::vector<TUpdateStage> update{S::Preparing,  S::Identifying, S::WritingMain,
                                                S::VerifyingMain, S::WaitingMain, S::ProbingAux,
                                                S::ErasingAux, S::WritingAux,  S::VerifyingAux,
                                                S::WaitingAux};
  static const std::vector<TUpdateStage> readBackStages{S::Preparing,   S::Identifying, S::ReadingMain,
                                                        S::WaitingMain, S::ProbingAux,  S::ReadingAux,
                                                        S::WaitingAux};
  return readBack ? readBackStages : update;
}

double TTimeLeft::Nominal() {
  double total = 0;
  for (const TUpdateStage s : StageSequence(false)) {
    const TStageModel& m = StageModels()[static_cast<std::size_t>(s)];
    total += m.WaitSeconds + m.TransferSeconds;
  }
  return total;
}

void TTimeLeft::Start(TClock::time_point t) {
  *this = TTimeLeft{};
  m_Started = true;
  m_StartAt = t;
  m_StageBegin = t;
}

void TTimeLeft::Stage(TUpdateStage stage, TClock::time_point t) {
  if (!m_Started) Start(t);
  if (stage == m_Stage) return;
  const TStageModel& done = StageModels()[static_cast<std::size_t>(m_Stage)];
  if (done.TransferSeconds > 0) {
    const double took = TSeconds(t - m_StageBegin).count();
    m_TransferDone += std::max(0.0, took - done.WaitSeconds);
    m_TransferNominalDone += done.TransferSeconds;
  }
  if (stage == TUpdateStage::ReadingMain || stage == TUpdateStage::ReadingAux) m_ReadBack = true;
  m_Stage = stage;
  m_StageBegin = t;
  m_Percent = std::max(m_Percent, StageModels()[static_cast<std::size_t>(stage)].FromPercent);
  m_PercentAt = t;
}

void TTimeLeft::Percent(int percent, TClock::time_point t) {
  if (!m_Started) Start(t);
  percent = std::clamp(percent, 0, 100);
  // The bar reaches a percent as the transfer crosses it; repeats of the same percent say nothing new.
  if (percent != m_Percent) m_PercentAt = t;
  m_Percent = percent;
}

double TTimeLeft::StageFraction(TClock::time_point /*t*/) const {
  const TStageModel& m = StageModels()[static_cast<std::size_t>(m_Stage)];
  if (m.ToPercent <= m.FromPercent) return 0;
  return std::clamp(static_cast<double>(m_Percent - m.FromPercent) / (m.ToPercent - m.FromPercent), 0.0, 1.0);
}

std::optional<double> TTimeLeft::SpeedFactor(TClock::time_point t) const {
  double real = m_TransferDone;
  double nominal = m_TransferNominalDone;
  const TStageModel& m = StageModels()[static_cast<std::size_t>(m_Stage)];
  const double f = StageFraction(t);
  if (m.TransferSeconds > 0 && f > 0) {
    // As of the moment the bar reached its percent: then the fraction done was exactly that.
    const double e = TSeconds(m_PercentAt - m_StageBegin).count();
    real += std::max(0.0, e - m.LeadSeconds - f * (m.WaitSeconds - m.LeadSeconds));
    nominal += f * m.TransferSeconds;
  }
  // Until some transfer has been seen, the line's speed is unknown: a simulated device answers at once, a
  // real one takes two minutes, and a guess would be off by that much.
  if (nominal < kSpeedEvidence) return std::nullopt;
  return std::clamp(real / nominal, 0.0, 5.0);
}

std::optional<double> TTimeLeft::Left(TClock::time_point t) const {
  if (!m_Started) return std::nullopt;
  const std::optional<double> speed = SpeedFactor(t);
  if (!speed) return std::nullopt;
  const double k = *speed;
  const auto& models = StageModels();
  const TStageModel& m = models[static_cast<std::size_t>(m_Stage)];
  const double e = TSeconds(t - m_StageBegin).count();
  const double f = StageFraction(t);
  const double expected = m.WaitSeconds + k * m.TransferSeconds;
  double current = 0;
  if (m.ToPercent > m.FromPercent && f >= kOwnPaceFrom) {
    // The stage's own pace as of its last percent, trusted more the further it has come.
    const double ep = TSeconds(m_PercentAt - m_StageBegin).count();
    const double projected = m.LeadSeconds + std::max(0.0, ep - m.LeadSeconds) / f;
    const double ownPace = std::max(0.0, projected - e);
    const double byModel = std::max(0.0, expected - e);
    current = f * ownPace + (1 - f) * byModel;
  } else {
    current = expected - e;
    if (current < 0) current = m.WaitSeconds > 0 ? kOverdueGuess : 0;
  }
  double later = 0;
  const auto& sequence = StageSequence(m_ReadBack);
  const auto here = std::find(sequence.begin(), sequence.end(), m_Stage);
  for (auto s = here == sequence.end() ? here : here + 1; s != sequence.end(); ++s) {
    const TStageModel& next = models[static_cast<std::size_t>(*s)];
    later += next.WaitSeconds + k * next.TransferSeconds;
  }
  return std::max(0.0, current) + later;
}

double TTimeLeft::Done(TClock::time_point t) const {
  if (!m_Started) return 0;
  double share = 0;
  if (const std::optional<double> left = Left(t)) {
    const double taken = TSeconds(t - m_StartAt).count();
    share = taken + *left > 0 ? taken / (taken + *left) : 0;
  } else {
    // The known lengths of the stages behind, and of this one as far as it came: its transfer by the bar,
    // its waits by the clock.
    const auto& models = StageModels();
    const auto& sequence = StageSequence(m_ReadBack);
    double total = 0;
    double done = 0;
    bool behind = true;
    for (const TUpdateStage s : sequence) {
      const TStageModel& m = models[static_cast<std::size_t>(s)];
      total += m.WaitSeconds + m.TransferSeconds;
      if (s == m_Stage) {
        behind = false;
        const double waited = std::min(m.WaitSeconds, TSeconds(t - m_StageBegin).count());
        done += std::max(0.0, waited) + StageFraction(t) * m.TransferSeconds;
      } else if (behind) {
        done += m.WaitSeconds + m.TransferSeconds;
      }
    }
    share = total > 0 ? done / total : 0;
  }
  return std::clamp(share, 0.0, kNeverDone);
}

}  // namespace quentaris::cli
