// The headless window stand-in: records what a window would show and sleeps where a window would wait.
#include "UiHost.h"

#include <algorithm>
#include <thread>

namespace quentaris {

void HeadlessUi::SetProgressPosition(int position) {
  m_Position = std::clamp(position, 0, 100);
}

void HeadlessUi::PanelText(const std::u16string& text) {
  Panel = text;
  ++PanelChanges;
}

void HeadlessUi::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  ++ProcessCount;
  std::this_thread::sleep_until(deadline);
}

bool HeadlessUi::AskYesCancel(const std::u16string& text) {
  ++Questions;
  LastQuestion = text;
  return AnswerYes;
}

}  // namespace quentaris
