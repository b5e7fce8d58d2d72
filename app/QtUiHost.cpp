// Progress, status text, waits and the Yes/Cancel question on the main window.
#include "QtUiHost.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>

#include "UFrmMain.h"

namespace quentaris {

// Passes progress, status text, waits and a question on to the main window's widgets, holding no
// state but the window reference. Waiting and asking run the event loop, so queued worker calls
// and other handlers can run before these methods return.
int QtUiHost::ProgressPosition() const { return m_Window.PBR->value(); }

void QtUiHost::SetProgressPosition(int position) { m_Window.PBR->setValue(std::clamp(position, 0, 100)); }

void QtUiHost::SetProgressVisible(bool visible) { m_Window.PBR->setVisible(visible); }

void QtUiHost::PanelText(const std::u16string& text) {
  m_Window.PanelText(QString::fromStdU16String(text), 0);
}

void QtUiHost::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtUiHost::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) {
    ProcessMessages();
    return;
  }
  // The loop sleeps in the event dispatcher until the timer or an event wakes it.
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // The cast dropped the fraction of a millisecond, so one is added to avoid waking before the
  // deadline: 2.7 ms left counts as 2 and sleeps 3. The cap keeps the value within int.
  timer.start(static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 0x7FFFFFFF)));
  loop.exec();
}

bool QtUiHost::AskYesCancel(const std::u16string& text) {
  QMessageBox box(QMessageBox::Warning, m_Window.windowTitle(), DisplayText(QString::fromStdU16String(text)),
                  QMessageBox::Yes | QMessageBox::Cancel, &m_Window);
  box.setDefaultButton(QMessageBox::Yes);
  // Escape or closing the box counts as Cancel and gives false.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace quentaris
