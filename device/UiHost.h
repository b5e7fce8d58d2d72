// What the device core needs from a window: progress, status text, a question, and waits that keep it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quentaris {

// What an update is doing, for front ends that say it in words; the window shows only its bar.
enum class TUpdateStage : uint8_t {
  Preparing,
  Identifying,
  WritingMain,
  VerifyingMain,
  WaitingMain,
  ProbingAux,
  ErasingAux,
  WritingAux,
  VerifyingAux,
  WaitingAux,
  // Reading a controller back without programming it.
  ReadingMain,
  ReadingAux,
};

class IUiHost {
 public:
  virtual ~IUiHost() = default;
  // Progress bar position, kept within 0..100 by the bar itself.
  [[nodiscard]] virtual int ProgressPosition() const = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void SetProgressVisible(bool visible) = 0;
  // Status-bar panel 0.
  virtual void PanelText(const std::u16string& text) = 0;
  // Handle whatever the window has pending, without waiting for more.
  virtual void ProcessMessages() = 0;
  // Keep the window handling events until the deadline, without spinning a core.
  virtual void WaitUntil(std::chrono::steady_clock::time_point deadline) = 0;
  // A wait of the given length from now: how the block commands ask for theirs. A host that records waits
  // sees the length asked for, not one shortened by however long the thread was held up in between.
  virtual void WaitFor(std::chrono::milliseconds length) { WaitUntil(std::chrono::steady_clock::now() + length); }
  // Modal Yes/Cancel question (the parameter-file warning); true for Yes.
  virtual bool AskYesCancel(const std::u16string& text) = 0;
  // The update moved on to another stage.
  virtual void StageChanged(TUpdateStage /*stage*/) {}
};

// The form used without a window: tests, benchmarks, a command line.
class HeadlessUi : public IUiHost {
 public:
  [[nodiscard]] int ProgressPosition() const override { return m_Position; }
  void SetProgressPosition(int position) override;
  void SetProgressVisible(bool visible) override { ProgressVisible = visible; }
  void PanelText(const std::u16string& text) override;
  void ProcessMessages() override { ++ProcessCount; }
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override;
  bool AskYesCancel(const std::u16string& text) override;
  void StageChanged(TUpdateStage stage) override { Stages.push_back(stage); }

  // What a test can look at or set.
  std::u16string Panel;
  int PanelChanges = 0;
  int ProcessCount = 0;
  int Questions = 0;
  bool AnswerYes = true;
  bool ProgressVisible = false;
  std::u16string LastQuestion;
  std::vector<TUpdateStage> Stages;

 private:
  int m_Position = 0;
};

}  // namespace quentaris
