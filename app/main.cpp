// Program entry: options, link choice, language, single instance, the window and its event loop.
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppEvts.h"
#include "DevContext.h"
#include "LinkChoice.h"
#include "ProgramVersion.h"
#include "QuitSignals.h"
#include "Resources.h"
#include "SingleInstance.h"
#include "UFrmMain.h"
#include "ULanguage.h"
#include "UnavailableLink.h"

namespace {

// QUENTARIS_INSTANCE_LOG names a file that records the single-instance events (the two-process test reads
// it).
void LogInstanceEvent(const char* what) {
  const char* path = std::getenv("QUENTARIS_INSTANCE_LOG");
  if (path == nullptr || *path == '\0') return;
  QFile file(QString::fromLocal8Bit(path));
  if (file.open(QIODevice::Append | QIODevice::Text)) QTextStream(&file) << what << '\n';
}

// QUENTARIS_INSTANCE_CONTROL=stdin lets the two-process test drive the program's end through standard
// input: the line "close" closes the window as its Close button does, and once the window is gone and the
// marker given up, the program holds until the line "exit" (or the end of the input) before it waits for
// its threads. The phase in between, which a real run passes through while a scan pass finishes, thus
// lasts as long as the test needs, without timing. The line "update" presses Update as soon as a device
// can be updated and answers its question with Yes, for the tests of signals during an update.
class StdinControl {
 public:
  static bool Requested() {
    const char* value = std::getenv("QUENTARIS_INSTANCE_CONTROL");
    return value != nullptr && std::strcmp(value, "stdin") == 0;
  }

  // Runs close when the line "close" arrives while the event loop runs, update for each line "update";
  // what follows "close" is kept for HoldUntil.
  void WatchForClose(std::function<void()> close, std::function<void()> update) {
    m_Notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_Notifier.get(), &QSocketNotifier::activated,
                     [this, close = std::move(close), update = std::move(update)] {
                       if (!ReadSome()) m_Notifier->setEnabled(false);
                       std::string line;
                       while (NextLine(line)) {
                         if (line == "update") update();
                         if (line == "close") {
                           m_Notifier->setEnabled(false);
                           close();
                           return;
                         }
                       }
                     });
  }

  // Blocks until the line arrives or the input ends.
  void HoldUntil(const std::string& wanted) {
    m_Notifier.reset();
    std::string line;
    for (;;) {
      while (NextLine(line)) {
        if (line == wanted) return;
      }
      if (!ReadSome()) return;
    }
  }

 private:
  // False at the end of the input.
  bool ReadSome() {
    if (m_Ended) return false;
    char chunk[256];
    ssize_t n = 0;
    do {
      n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      m_Ended = true;
      return false;
    }
    m_Buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool NextLine(std::string& line) {
    const auto end = m_Buffer.find('\n');
    if (end == std::string::npos) return false;
    line = m_Buffer.substr(0, end);
    m_Buffer.erase(0, end + 1);
    return true;
  }

  std::unique_ptr<QSocketNotifier> m_Notifier;
  std::string m_Buffer;
  bool m_Ended = false;
};

// The test hook's "update": Update as soon as it can be pressed, then Yes in the question it opens.
void PressUpdateAndYes(quentaris::TFrmMain& window) {
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, &window, [&window, poll] {
    if (poll->property("pressed").toBool()) {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box->button(QMessageBox::Yes) == nullptr) return;
      poll->stop();
      poll->deleteLater();
      box->button(QMessageBox::Yes)->click();
      return;
    }
    if (!window.BTN_Upd->isEnabled()) return;
    poll->setProperty("pressed", true);
    window.BTN_Upd->click();
  });
  poll->start(50);
}

struct Options {
  bool Simulate = false;
  bool Help = false;
  bool Version = false;
  std::string Unknown;  // the first argument that is no option of this program
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--simulate") == 0) {
      options.Simulate = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.Help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      options.Version = true;
    } else if (options.Unknown.empty()) {
      options.Unknown = arg;
    }
  }
  return options;
}

void PrintHelp() {
  std::fputs(
      "Usage: quentaris [--simulate]\n"
      "       quentaris --help | --version\n"
      "\n"
      "Lists the connected QUENTARIS TQ and TQ-650 devices in a window and updates the selected one to the\n"
      "firmware this program carries.\n"
      "\n"
      "Options:\n"
      "  --simulate   talk to a simulated device instead of a real one (as QUENTARIS_LINK=sim)\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the program version and the carried firmware version, and exit\n"
      "\n"
      "Environment:\n"
      "  QUENTARIS_LINK=ftdi|tty|sim\n"
      "      how devices are reached: ftdi (the default) through libftdi1 over USB, tty through the\n"
      "      kernel's ttyUSB ports, sim a simulated device. When the link cannot start, the window opens\n"
      "      without devices and the reason is printed on standard error.\n"
      "  LANGUAGE, LC_ALL, LC_CTYPE, LC_MESSAGES, LANG\n"
      "      pick the window's language at start: German, French or English (for example LANGUAGE=fr).\n"
      "      The window's language buttons change it while the program runs.\n"
      "\n"
      "Only one window runs per user; a second start brings it to the front.\n",
      stdout);
}

void PrintVersion() {
  // Entry 0 is the variant letter the firmware is built for, entry 1 its version.
  std::vector<std::u16string> build;
  quentaris::ReadBuildStrings(build);
  const bool mobile = !build.empty() && build[0] == u"M";
  const QString firmware = build.size() > 1 ? QString::fromStdU16String(build[1]) : QStringLiteral("unknown");
  const QString family =
      QString::fromStdU16String(std::u16string(quentaris::CapL(quentaris::LangEnglish, 0))) +
      QString::fromStdU16String(std::u16string(quentaris::CapL(quentaris::LangEnglish, mobile ? 1 : 2)));
  std::printf("quentaris %s\nCarried firmware: %s for %s\n", quentaris::kProgramVersion,
              firmware.toLocal8Bit().constData(), family.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (!options.Unknown.empty()) {
    std::fprintf(stderr, "quentaris: unknown option \"%s\"; try quentaris --help\n", options.Unknown.c_str());
    return 2;
  }
  // Both answer on standard output and touch neither a display nor the single-instance marker.
  if (options.Help) {
    PrintHelp();
    return 0;
  }
  if (options.Version) {
    PrintVersion();
    return 0;
  }

  std::string error;
  quentaris::LinkChoiceFailure failure = quentaris::LinkChoiceFailure::None;
  auto backend =
      quentaris::ChooseLinkBackend(options.Simulate, std::getenv("QUENTARIS_LINK"), error, failure);
  if (!backend) {
    // A wrong value is a mistake on the command line. A link that cannot start (no usbfs in a container or
    // a sandbox) is not: started from the desktop, the user would see nothing at all. The window opens as
    // it does when the driver cannot count the devices, and asks for one to be connected.
    std::fprintf(stderr, "quentaris: %s\n", error.c_str());
    if (failure == quentaris::LinkChoiceFailure::UnknownValue) return 2;
    backend = quentaris::MakeUnavailableLink();
  }

  quentaris::TContext ctx;
  ctx.LanguageId = quentaris::PickLanguage();
  ctx.Link.SetBackend(std::move(backend));
  ctx.FindResource = quentaris::FindEmbeddedResource;

  quentaris::TQuentarisApp app(argc, argv);
  const char* tag = std::getenv("QUENTARIS_INSTANCE_TAG");
  quentaris::TSingleInstance instance(
      quentaris::InstanceName(tag != nullptr ? QString::fromLocal8Bit(tag) : QString()));
  const auto outcome = instance.Acquire();
  if (outcome == quentaris::TSingleInstance::Outcome::Second) {
    LogInstanceEvent("second");
    return 0;
  }

  StdinControl control;
  const bool controlled = StdinControl::Requested();
  std::unique_ptr<quentaris::TQuitSignals> quitSignals;
  int rc = 0;
  quentaris::TThreadHandle scan;
  quentaris::TThreadHandle watch;
  {
    // A simulated device's updates are recorded apart from real devices'.
    quentaris::TFrmMainOptions windowOptions;
    const char* linkValue = std::getenv("QUENTARIS_LINK");
    windowOptions.HistoryStore =
        quentaris::HistoryPath(options.Simulate || (linkValue != nullptr && std::strcmp(linkValue, "sim") == 0));
    quentaris::TFrmMain window(ctx, windowOptions);
    QObject::connect(&instance, &quentaris::TSingleInstance::RaiseRequested, &window, [&window] {
      window.AppEvtsMessage();
      LogInstanceEvent("raise");
    });
    if (controlled) {
      control.WatchForClose([&window] { window.close(); }, [&window] { PressUpdateAndYes(window); });
    }
    // A session that ends or a system that shuts down asks as a close does; an update in progress is
    // finished first.
    quitSignals = std::make_unique<quentaris::TQuitSignals>();
    QObject::connect(quitSignals.get(), &quentaris::TQuitSignals::Requested, &window, [&window](int) {
      if (window.RequestQuit()) {
        LogInstanceEvent("quit");
        return;
      }
      std::fputs("quentaris: an update is running; the program ends once it has ended\n", stderr);
      LogInstanceEvent("quit deferred");
    });
    QObject::connect(&window, &quentaris::TFrmMain::UpdateRunningChanged, [](bool running) {
      LogInstanceEvent(running ? "update started" : "update ended");
    });
    app.SetWindowIconAfterFirstPaint(window);
    window.show();
    LogInstanceEvent(outcome == quentaris::TSingleInstance::Outcome::First ? "first" : "unprotected");
    rc = app.exec();
    quitSignals.reset();
    scan = window.ScanThread();
    watch = window.ReconnectWatchThread();
  }
  // The window is gone: the next start must open its own instead of asking this process to come forward.
  instance.Release();
  LogInstanceEvent("released");
  if (controlled) control.HoldUntil("exit");

  // The window's threads are told to stop, but one may still be in a pass that uses the context. A pass
  // takes at most a few identification time-outs per device; should one hang anyway, the process ends
  // without destroying what the thread still uses.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (!scan.WaitFor(deadline) || !watch.WaitFor(deadline)) {
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
