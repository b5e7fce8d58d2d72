// SIGTERM and SIGHUP as a request to end the program, delivered in the event loop through a self-pipe.
#include "QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace quentaris {

namespace {

int g_Pipe[2] = {-1, -1};
constexpr int kSignals[2] = {SIGTERM, SIGHUP};

void OnQuitSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // A full pipe already holds a request; nothing is lost by dropping this one.
  if (::write(g_Pipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

TQuitSignals::TQuitSignals(QObject* parent) : QObject(parent) {
  if (g_Pipe[0] >= 0 || ::pipe2(g_Pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_Notifier = std::make_unique<QSocketNotifier>(g_Pipe[0], QSocketNotifier::Read);
  connect(m_Notifier.get(), &QSocketNotifier::activated, this, &TQuitSignals::Drain);
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) {
    struct sigaction old {};
    if (sigaction(kSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    m_Installed[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

TQuitSignals::~TQuitSignals() {
  if (!m_Notifier) return;  // not the one that made the pipe
  for (int i = 0; i < 2; ++i) {
    if (m_Installed[i]) signal(kSignals[i], SIG_DFL);
  }
  m_Notifier.reset();
  ::close(g_Pipe[0]);
  ::close(g_Pipe[1]);
  g_Pipe[0] = g_Pipe[1] = -1;
}

void TQuitSignals::Drain() {
  char bytes[16];
  for (;;) {
    const ssize_t n = ::read(g_Pipe[0], bytes, sizeof bytes);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) emit Requested(static_cast<unsigned char>(bytes[i]));
  }
}

}  // namespace quentaris
