// SIGTERM and SIGHUP as a request to end the program, delivered in the event loop through a self-pipe.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace quentaris {

// A signal handler may do next to nothing; this one writes the signal's number into a pipe, and the event
// loop reads it and emits Requested, where the window can decide. One at a time per program.
class TQuitSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; a signal the program was started with ignored (nohup) stays ignored. Without a
  // pipe nothing is installed and the signals keep their default actions.
  explicit TQuitSignals(QObject* parent = nullptr);
  // Puts the default actions back: after the window is gone a signal ends the program as usual.
  ~TQuitSignals() override;
  TQuitSignals(const TQuitSignals&) = delete;
  TQuitSignals& operator=(const TQuitSignals&) = delete;

 signals:
  void Requested(int signal);

 private:
  void Drain();

  std::unique_ptr<QSocketNotifier> m_Notifier;
  bool m_Installed[2] = {false, false};
};

}  // namespace quentaris
