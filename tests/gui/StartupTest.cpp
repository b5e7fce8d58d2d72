// Program start: the choice of the link backend and the hook that swallows exceptions in handlers.
#include <QWidget>
#include <QtTest>
#include <stdexcept>

#include "AppEvts.h"
#include "LinkChoice.h"
#include "SimBus.h"
#include "UFrmMain.h"
#include "UnavailableLink.h"

// Checks what happens between program start and a usable window: which exceptions the application
// hook cancels, which link backend is chosen from the option and the environment value, and what
// the window shows when the link is unusable or a device may not be opened. The exception tests
// rely on main creating a TQuentarisApp and count against its running total. The window tests put
// a simulated bus or the unavailable link under a scanning TFrmMain, wait for the first scan
// result, and compare what two windows show rather than spelling out each field.
class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void exceptionHookCancelsForDriverErrors_data();
  void exceptionHookCancelsForDriverErrors();
  void exceptionInHandlerIsSwallowed();
  void exceptionInQueuedCallIsSwallowed();
  void linkChoice_data();
  void linkChoice();
  void linkThatCannotStart_data();
  void linkThatCannotStart();
  void windowOverUnavailableLinkAsOverFailingCount();
  void noAccessHintWhileSuchADeviceIsThere();
};

void StartupTest::exceptionHookCancelsForDriverErrors_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<bool>("cancelled");
  QTest::newRow("driver status") << "FT_IO_ERROR in FT_Write" << true;
  QTest::newRow("lower case") << "ft_device_not_found" << true;
  QTest::newRow("mixed case") << "bad Ft_handle" << true;
  // The match is a plain substring search without regard to case: "soft_reset" contains "ft_" and
  // is cancelled, while "FT write failed" lacks the underscore and is not.
  QTest::newRow("inside a word") << "soft_reset" << true;
  QTest::newRow("no underscore") << "FT write failed" << false;
  QTest::newRow("other") << "List index out of bounds (3)" << false;
  QTest::newRow("empty") << "" << false;
}

void StartupTest::exceptionHookCancelsForDriverErrors() {
  QFETCH(QString, message);
  QFETCH(bool, cancelled);
  QCOMPARE(quentaris::AppEvtsException(message.toStdString()), cancelled);
}

namespace {

// A widget whose event handler fails: once with a std::exception, once with something else.
class Failing : public QWidget {
 public:
  // Counts user events, including those whose handling throws.
  int Handled = 0;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QWidget::event(e);
    // Raised before the throw, so the next event takes the next branch: the first throws a
    // runtime_error, the second an int, and from the third on the event is handled.
    ++Handled;
    if (Handled == 1) throw std::runtime_error("FT_IO_ERROR");
    if (Handled == 2) throw 42;
    return true;
  }
};

}  // namespace

void StartupTest::exceptionInHandlerIsSwallowed() {
  // The cast is unchecked and holds because main creates the application as a TQuentarisApp.
  auto* app = static_cast<quentaris::TQuentarisApp*>(QCoreApplication::instance());
  // The count runs on over the whole test program, so the tests compare differences, not totals.
  const int before = app->SwallowedCount();
  Failing widget;
  for (int i = 0; i < 2; ++i) {
    QEvent e(QEvent::User);
    // Reaching this check at all shows that the exception did not leave sendEvent. The int thrown
    // in the second pass must be stopped too, although it is no std::exception.
    QVERIFY(!QCoreApplication::sendEvent(&widget, &e));  // abandoned, not delivered
  }
  QCOMPARE(app->SwallowedCount(), before + 2);
  // Posted through the event loop, the same handler works again.
  QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
  // Two failed events and this one make 3, and the swallowed count must not rise with it.
  QTRY_COMPARE(widget.Handled, 3);
  QCOMPARE(app->SwallowedCount(), before + 2);
}

void StartupTest::exceptionInQueuedCallIsSwallowed() {
  auto* app = static_cast<quentaris::TQuentarisApp*>(QCoreApplication::instance());
  const int before = app->SwallowedCount();
  QObject target;
  bool later = false;
  // Queued, so the lambda throws later, when the event loop delivers the call, and not inside
  // invokeMethod.
  QMetaObject::invokeMethod(
      &target, [] { throw std::logic_error("handler failed"); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      &target, [&later] { later = true; }, Qt::QueuedConnection);
  // Calls queued for the same object run in order. Once later is true, the throwing call has
  // already been dealt with and the count can be read.
  QTRY_VERIFY(later);
  QCOMPARE(app->SwallowedCount(), before + 1);
}

void StartupTest::linkChoice_data() {
  QTest::addColumn<bool>("simulate");
  QTest::addColumn<QString>("env");   // "<unset>" for no variable
  QTest::addColumn<QString>("kind");  // "sim", "real" or "error"
  QTest::addColumn<QString>("errorPart");
  QTest::newRow("option") << true << "<unset>"
                          << "sim"
                          << "";
  // The option takes precedence over a valid value in the variable.
  QTest::newRow("option wins") << true << "ftdi"
                               << "sim"
                               << "";
  QTest::newRow("env sim") << false << "sim"
                           << "sim"
                           << "";
  QTest::newRow("unset means ftdi") << false << "<unset>"
                                    << "real"
                                    << "ftdi";
  // A variable that is set but empty counts as unset.
  QTest::newRow("empty means ftdi") << false << ""
                                    << "real"
                                    << "ftdi";
  QTest::newRow("ftdi") << false << "ftdi"
                        << "real"
                        << "ftdi";
  QTest::newRow("tty") << false << "tty"
                       << "real"
                       << "tty";
  QTest::newRow("unknown") << false << "usb"
                           << "error"
                           << "accepted values: ftdi, tty, sim";
  // Names are compared exactly, and the message has to quote the value as it was given.
  QTest::newRow("case matters") << false << "SIM"
                                << "error"
                                << "\"SIM\"";
}

void StartupTest::linkChoice() {
  QFETCH(bool, simulate);
  QFETCH(QString, env);
  QFETCH(QString, kind);
  QFETCH(QString, errorPart);
  // Keeps the bytes alive for both calls below, which receive a bare pointer into them.
  const QByteArray value = env.toUtf8();
  // Starts with text in it, so the simulator rows prove that a successful choice clears the
  // message.
  std::string error = "stale";
  auto failure = quentaris::LinkChoiceFailure::UnknownValue;
  auto backend = quentaris::ChooseLinkBackend(
      simulate, env == QLatin1String("<unset>") ? nullptr : value.constData(), error, failure);
  // The short form gives the same answer.
  std::string shortError = "stale";
  auto shortBackend = quentaris::ChooseLinkBackend(
      simulate, env == QLatin1String("<unset>") ? nullptr : value.constData(), shortError);
  QCOMPARE(shortError, error);
  // Each call returns a backend of its own, so the pointers are compared only for being null or
  // not.
  QCOMPARE(shortBackend != nullptr, backend != nullptr);
  if (kind == QLatin1String("sim")) {
    QCOMPARE(failure, quentaris::LinkChoiceFailure::None);
    auto* bus = dynamic_cast<quentaris::sim::SimBus*>(backend.get());
    QVERIFY(bus != nullptr);
    QVERIFY(error.empty());
    // The demo bus holds one device of the default model.
    uint32_t count = 0;
    QCOMPARE(bus->DeviceCount(count), quentaris::FT_OK);
    QCOMPARE(count, 1u);
  } else if (kind == QLatin1String("real")) {
    // A real link either exists in this build or the error says which one is missing; never the simulator.
    QVERIFY(dynamic_cast<quentaris::sim::SimBus*>(backend.get()) == nullptr);
    // Exactly one of the two must hold: a backend with an empty error (true != false) or no
    // backend with a message (false != true). Both together, or neither, fails.
    QVERIFY((backend != nullptr) != !error.empty());
    QCOMPARE(failure,
             backend ? quentaris::LinkChoiceFailure::None : quentaris::LinkChoiceFailure::Unavailable);
    // Whether the link exists depends on the build, so the row's text is checked only when there
    // is no backend.
    if (!backend) QVERIFY2(QString::fromStdString(error).contains(errorPart), error.c_str());
  } else {
    QVERIFY(backend == nullptr);
    QCOMPARE(failure, quentaris::LinkChoiceFailure::UnknownValue);
    QVERIFY2(QString::fromStdString(error).contains(errorPart), error.c_str());
  }
}

void StartupTest::linkThatCannotStart_data() {
  QTest::addColumn<QByteArray>("sysfsRoot");
  QTest::addColumn<QByteArray>("devRoot");
  QTest::addColumn<QString>("errorPart");
  // /dev exists, so the sysfs folder is the one missing. The next row turns this round, with "/"
  // as an existing sysfs root.
  QTest::newRow("no sysfs") << QByteArray("/nonexistent-quentaris-sysfs") << QByteArray("/dev")
                            << "/nonexistent-quentaris-sysfs";
  QTest::newRow("no device folder") << QByteArray("/") << QByteArray("/nonexistent-quentaris-dev")
                                    << "/nonexistent-quentaris-dev";
}

void StartupTest::linkThatCannotStart() {
  QFETCH(QByteArray, sysfsRoot);
  QFETCH(QByteArray, devRoot);
  QFETCH(QString, errorPart);
  const QByteArray oldSysfs = qgetenv("QUENTARIS_SYSFS_ROOT");
  const QByteArray oldDev = qgetenv("QUENTARIS_DEV_ROOT");
  qputenv("QUENTARIS_SYSFS_ROOT", sysfsRoot);
  qputenv("QUENTARIS_DEV_ROOT", devRoot);
  std::string error;
  // Starts as None, so Unavailable can only have been set by the call.
  auto failure = quentaris::LinkChoiceFailure::None;
  auto backend = quentaris::ChooseLinkBackend(false, "tty", error, failure);
  // Written back before the checks, because a failed QVERIFY leaves the function at once and later
  // tests would inherit the test folders.
  qputenv("QUENTARIS_SYSFS_ROOT", oldSysfs);
  qputenv("QUENTARIS_DEV_ROOT", oldDev);
  QVERIFY(backend == nullptr);
  QCOMPARE(failure, quentaris::LinkChoiceFailure::Unavailable);
  QVERIFY2(QString::fromStdString(error).contains(errorPart), error.c_str());
}

namespace {

// The window as the program starts it (scanning), with the link given; ends once its first scan is published.
struct ScanningWindow {
  explicit ScanningWindow(std::shared_ptr<quentaris::ILinkBackend> backend) {
    ctx.LanguageId = quentaris::LangEnglish;
    // The backend has to be in place before the window is created, since the window starts
    // scanning with it.
    ctx.Link.SetBackend(std::move(backend));
    quentaris::TFrmMainOptions options;
    options.BuildStrings = std::vector<std::u16string>{u"M", u"V2.81"};
    window = std::make_unique<quentaris::TFrmMain>(ctx, options);
  }
  ~ScanningWindow() {
    // Fetched while the window still exists; the handle is needed after the window is gone.
    const quentaris::TThreadHandle scan = window->ScanThread();
    window.reset();
    // Waits up to 30 seconds for the scan thread. ctx is a member and is still alive during this
    // wait.
    scan.WaitFor(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  ScanningWindow(const ScanningWindow&) = delete;
  ScanningWindow& operator=(const ScanningWindow&) = delete;

  // What the user sees of the device part of the window.
  [[nodiscard]] QStringList Shown() const {
    const quentaris::TFrmMain& w = *window;
    // isHidden() reports whether the label itself was hidden. isVisible() would be false here for
    // both labels, as the window is not shown.
    const QLabel* msg = w.LBL_FwMsg1->isHidden() ? w.LBL_FwMsg0 : w.LBL_FwMsg1;
    // The order matters to the tests, which pick entries by position: 0 is the message, 2 the
    // number of devices in the list, 4 the status panel text.
    return {msg->text(),
            msg->palette().color(QPalette::WindowText).name(),
            QString::number(w.CMB_Select->count()),
            w.BTN_Upd->isEnabled() ? QStringLiteral("update on") : QStringLiteral("update off"),
            w.PanelTextOf(0),
            w.TXT_SNS->text(),
            w.TXT_Battery->isHidden() ? QStringLiteral("no battery") : w.TXT_Battery->text()};
  }

  // Declared before window, so it is destroyed after it.
  quentaris::TContext ctx;
  std::unique_ptr<quentaris::TFrmMain> window;
};

}  // namespace

void StartupTest::windowOverUnavailableLinkAsOverFailingCount() {
  auto failingBus = std::make_shared<quentaris::sim::SimBus>();
  // A device is plugged in, yet the failing count keeps it out of the list. The reference thus
  // shows what a failing link looks like, not an empty bus.
  failingBus->Plug(quentaris::sim::SimModel{});
  failingBus->SetCountFails(true);
  ScanningWindow reference(failingBus);
  ScanningWindow unavailable(quentaris::MakeUnavailableLink());
  // The first publication clears the forced rebuild: the scan has run and its (empty) list was shown.
  QTRY_VERIFY_WITH_TIMEOUT(!reference.window->DevLstUpd && !unavailable.window->DevLstUpd, 30000);
  // The scan must go on over a link that does not work, rather than stop at the first error.
  QVERIFY(unavailable.window->IsScanning());
  QCOMPARE(unavailable.Shown(), reference.Shown());
  QCOMPARE(unavailable.Shown().at(0),
           quentaris::DisplayText(QStringLiteral(
               "Switch on QUENTARIS TQ!\r\rEstablish USB connection!\r\rMain menu QUENTARIS TQ")));
  QCOMPARE(unavailable.Shown().at(2), QStringLiteral("0"));
  QCOMPARE(unavailable.Shown().at(4), QStringLiteral("Device scan"));

  // Every other call of the link fails too; nothing can be opened.
  auto link = quentaris::MakeUnavailableLink();
  // Starts at 5, so the 0 expected below must have been written by the failing call.
  uint32_t count = 5;
  QCOMPARE(link->DeviceCount(count), quentaris::FT_OTHER_ERROR);
  QCOMPARE(count, 0u);
  std::string text = "x";
  QVERIFY(link->SerialByIndex(0, text) != quentaris::FT_OK);
  QVERIFY(link->DescriptionByIndex(0, text) != quentaris::FT_OK);
  // Open must fail and also leave the port empty.
  std::unique_ptr<quentaris::ILinkPort> port;
  QVERIFY(link->Open(0, port) != quentaris::FT_OK);
  QVERIFY(port == nullptr);
}

// A device that this user may not open adds a one-line hint to the status bar, in the window's language, for
// as long as it is there; everything else the window shows is what it shows without that device.
void StartupTest::noAccessHintWhileSuchADeviceIsThere() {
  quentaris::sim::SimModel a;
  a.UsbSerial = "QT000001";
  quentaris::sim::SimModel b;
  // Serial numbers of its own, so that the second device is distinct from the first, which keeps
  // the model's default SerialNo.
  b.UsbSerial = "QT000002";
  b.SerialNo = 100002;
  // The reference bus holds only the first device: apart from the hint, both windows must look the
  // same.
  auto plain = std::make_shared<quentaris::sim::SimBus>();
  plain->Plug(a);
  auto bus = std::make_shared<quentaris::sim::SimBus>();
  bus->Plug(a);
  bus->Plug(b);
  bus->SetNoAccess("QT000002", true);
  ScanningWindow reference(plain);
  ScanningWindow hinted(bus);
  // The hint and the lists of both windows come from scans running in the background, so all three
  // conditions are awaited together.
  QTRY_VERIFY_WITH_TIMEOUT(hinted.window->NoAccessHintShown() && !reference.window->DevLstUpd &&
                               !hinted.window->DevLstUpd,
                           30000);
  QCOMPARE(hinted.Shown(), reference.Shown());
  // The device without access rights is left out of the list: two are plugged in, one is shown.
  QCOMPARE(hinted.Shown().at(2), QStringLiteral("1"));
  QVERIFY(!reference.window->NoAccessHintShown());

  // Pointers to the click handlers let one loop press the same language button in both windows.
  const struct {
    void (quentaris::TFrmMain::*Click)();
    QString Hint;
  } languages[] = {
      {&quentaris::TFrmMain::SPB_ENGClick, QStringLiteral("USB device without access rights: install the udev rule")},
      {&quentaris::TFrmMain::SPB_DEUClick, QStringLiteral("USB-Gerät ohne Zugriffsrecht: udev-Regel installieren")},
      {&quentaris::TFrmMain::SPB_FRAClick,
       QString::fromUtf16(u"Appareil USB sans droits d’accès : installer la règle udev")},
  };
  for (const auto& l : languages) {
    (*reference.window.*l.Click)();
    (*hinted.window.*l.Click)();
    QCOMPARE(hinted.window->NoAccessHintText(), l.Hint);
    // The reference was switched as well, so the comparison is between texts in the same language.
    QCOMPARE(hinted.Shown(), reference.Shown());
    // The hint sits right of the panel text, on the status bar's one line, and is not cut.
    const QLabel& hint = hinted.window->NoAccessHintLabel();
    // The panel text's width in pixels, taken as the place where it ends; the hint has to begin
    // beyond it in each language, although the lengths differ.
    const int panelEnd = hinted.window->fontMetrics().horizontalAdvance(hinted.window->PanelTextOf(0));
    QVERIFY(hint.geometry().left() > panelEnd);
    QVERIFY(hint.geometry().right() < hinted.window->StatusBar->width());
    QCOMPARE(hint.height(), hinted.window->StatusBar->height());
  }

  // Access is granted while the window is scanning, so a later scan has to notice it without a
  // restart.
  bus->SetNoAccess("QT000002", false);
  QTRY_VERIFY_WITH_TIMEOUT(!hinted.window->NoAccessHintShown(), 30000);
  // The second device joins the list, from 1 entry to 2. Polled separately, as the list need not
  // change at the same moment as the hint.
  QTRY_COMPARE_WITH_TIMEOUT(hinted.window->CMB_Select->count(), 2, 30000);
}

int main(int argc, char** argv) {
  // This has to be the program's own application class: the exception tests cast to it and read
  // its swallowed count.
  quentaris::TQuentarisApp app(argc, argv);
  StartupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "StartupTest.moc"
