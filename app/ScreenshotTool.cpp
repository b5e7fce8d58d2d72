// Renders the main window into a PNG: a language, and either no device or one listed device.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "DevContext.h"
#include "UFrmMain.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: quentaris_screenshot de|en|fr none|device|other OUT.png\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string lang = argv[1];
  const std::string state = argv[2];
  uint16_t id = 0;
  if (lang == "de") id = quentaris::LangGerman;
  if (lang == "en") id = quentaris::LangEnglish;
  if (lang == "fr") id = quentaris::LangFrench;
  if (id == 0 || (state != "none" && state != "device" && state != "other")) return Usage();

  QApplication app(argc, argv);
  quentaris::TContext ctx;
  ctx.LanguageId = id;
  quentaris::TFrmMainOptions options;
  options.StartScanning = false;
  quentaris::TFrmMain window(ctx, options);
  window.AssumeScanning(true);
  window.PanelText(window.CapL(10), 0);
  if (state != "none") {
    quentaris::TDeviceData dev;
    dev.Idx = 0;
    dev.SN = "QT000001";
    dev.Name = "QUENTARIS TQ";
    dev.SNS = "100001";
    dev.Hw = "V00.03";
    dev.Sw = "V02.80";
    dev.IsMobile = state == "device";
    dev.Battery = 87;
    dev.IOutCal = {100, 2000, 100, 2000};
    window.RebuildDeviceList({dev});
  }
  window.show();
  int rc = 0;
  QTimer::singleShot(300, &window, [&] {
    if (!window.grab().save(QString::fromLocal8Bit(argv[3]))) rc = 1;
    QApplication::quit();
  });
  QApplication::exec();
  return rc;
}
