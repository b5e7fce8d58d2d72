// Renders the main window into a PNG: a language, and either no device or one listed device.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "DevContext.h"
#include "DevUtils.h"
#include "SimBus.h"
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
    // The listed device is identified from a simulated one, so the fields show what identification makes.
    quentaris::sim::SimModel model;
    if (state == "other") {
      model.MobileFlag = 0;
    }
    auto bus = std::make_shared<quentaris::sim::SimBus>();
    bus->Plug(model);
    ctx.Link.SetBackend(bus);
    quentaris::TDeviceData dev;
    dev.Idx = 0;
    dev.Name = model.Description;
    dev.SN = model.UsbSerial;
    if (!quentaris::IdentifyDevice(ctx, dev)) return 1;
    dev.IOutCal = ctx.LastIOutCal;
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
