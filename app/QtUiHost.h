// The window's side of IUiHost: progress bar, status text, waits and the question box, all on the window.
#pragma once

#include "UiHost.h"

namespace quentaris {

class TFrmMain;

class QtUiHost : public IUiHost {
 public:
  explicit QtUiHost(TFrmMain& window) : m_Window(window) {}

  [[nodiscard]] int ProgressPosition() const override;
  void SetProgressPosition(int position) override;
  void SetProgressVisible(bool visible) override;
  void PanelText(const std::u16string& text) override;
  void ProcessMessages() override;
  void WaitUntil(std::chrono::steady_clock::time_point deadline) override;
  bool AskYesCancel(const std::u16string& text) override;

 private:
  TFrmMain& m_Window;
};

}  // namespace quentaris
