// Program start: the choice of the link backend and the hook that swallows exceptions in handlers.
#include <QWidget>
#include <QtTest>
#include <stdexcept>

#include "AppEvts.h"
#include "LinkChoice.h"
#include "SimBus.h"

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void exceptionHookCancelsForDriverErrors_data();
  void exceptionHookCancelsForDriverErrors();
  void exceptionInHandlerIsSwallowed();
  void exceptionInQueuedCallIsSwallowed();
  void linkChoice_data();
  void linkChoice();
};

void StartupTest::exceptionHookCancelsForDriverErrors_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<bool>("cancelled");
  QTest::newRow("driver status") << "FT_IO_ERROR in FT_Write" << true;
  QTest::newRow("lower case") << "ft_device_not_found" << true;
  QTest::newRow("mixed case") << "bad Ft_handle" << true;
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
  int Handled = 0;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QWidget::event(e);
    ++Handled;
    if (Handled == 1) throw std::runtime_error("FT_IO_ERROR");
    if (Handled == 2) throw 42;
    return true;
  }
};

}  // namespace

void StartupTest::exceptionInHandlerIsSwallowed() {
  auto* app = static_cast<quentaris::TQuentarisApp*>(QCoreApplication::instance());
  const int before = app->SwallowedCount();
  Failing widget;
  for (int i = 0; i < 2; ++i) {
    QEvent e(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&widget, &e));  // abandoned, not delivered
  }
  QCOMPARE(app->SwallowedCount(), before + 2);
  // Posted through the event loop, the same handler works again.
  QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
  QTRY_COMPARE(widget.Handled, 3);
  QCOMPARE(app->SwallowedCount(), before + 2);
}

void StartupTest::exceptionInQueuedCallIsSwallowed() {
  auto* app = static_cast<quentaris::TQuentarisApp*>(QCoreApplication::instance());
  const int before = app->SwallowedCount();
  QObject target;
  bool later = false;
  QMetaObject::invokeMethod(
      &target, [] { throw std::logic_error("handler failed"); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      &target, [&later] { later = true; }, Qt::QueuedConnection);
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
  QTest::newRow("option wins") << true << "ftdi"
                               << "sim"
                               << "";
  QTest::newRow("env sim") << false << "sim"
                           << "sim"
                           << "";
  QTest::newRow("unset means ftdi") << false << "<unset>"
                                    << "real"
                                    << "ftdi";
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
  QTest::newRow("case matters") << false << "SIM"
                                << "error"
                                << "\"SIM\"";
}

void StartupTest::linkChoice() {
  QFETCH(bool, simulate);
  QFETCH(QString, env);
  QFETCH(QString, kind);
  QFETCH(QString, errorPart);
  const QByteArray value = env.toUtf8();
  std::string error = "stale";
  auto backend = quentaris::ChooseLinkBackend(
      simulate, env == QLatin1String("<unset>") ? nullptr : value.constData(), error);
  if (kind == QLatin1String("sim")) {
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
    QVERIFY((backend != nullptr) != !error.empty());
    if (!backend) QVERIFY2(QString::fromStdString(error).contains(errorPart), error.c_str());
  } else {
    QVERIFY(backend == nullptr);
    QVERIFY2(QString::fromStdString(error).contains(errorPart), error.c_str());
  }
}

int main(int argc, char** argv) {
  quentaris::TQuentarisApp app(argc, argv);
  StartupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "StartupTest.moc"
