// Program entry: link choice, language, single instance, the window and its event loop.
#include <QFile>
#include <QTextStream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AppEvts.h"
#include "DevContext.h"
#include "LinkChoice.h"
#include "Resources.h"
#include "SingleInstance.h"
#include "UFrmMain.h"
#include "ULanguage.h"

namespace {

// QUENTARIS_INSTANCE_LOG names a file that records the single-instance events (the two-process test reads
// it).
void LogInstanceEvent(const char* what) {
  const char* path = std::getenv("QUENTARIS_INSTANCE_LOG");
  if (path == nullptr || *path == '\0') return;
  QFile file(QString::fromLocal8Bit(path));
  if (file.open(QIODevice::Append | QIODevice::Text)) QTextStream(&file) << what << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  bool simulate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulate") == 0) simulate = true;
  }
  std::string error;
  auto backend = quentaris::ChooseLinkBackend(simulate, std::getenv("QUENTARIS_LINK"), error);
  if (!backend) {
    std::fprintf(stderr, "quentaris: %s\n", error.c_str());
    return 2;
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

  int rc = 0;
  quentaris::TThreadHandle scan;
  quentaris::TThreadHandle watch;
  {
    quentaris::TFrmMain window(ctx);
    QObject::connect(&instance, &quentaris::TSingleInstance::RaiseRequested, &window, [&window] {
      window.AppEvtsMessage();
      LogInstanceEvent("raise");
    });
    window.show();
    LogInstanceEvent(outcome == quentaris::TSingleInstance::Outcome::First ? "first" : "unprotected");
    rc = app.exec();
    scan = window.ScanThread();
    watch = window.ReconnectWatchThread();
  }
  // The window is gone and its threads are told to stop, but one may still be in a pass that uses the
  // context. A pass takes at most a few identification time-outs per device; should one hang anyway, the
  // process ends without destroying what the thread still uses.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (!scan.WaitFor(deadline) || !watch.WaitFor(deadline)) {
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
