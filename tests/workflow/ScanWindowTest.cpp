// The scanning thread in the real window: devices plugged and unplugged show up, closing mid-scan is safe.
#include <QtTest>

#include "WorkflowRig.h"

using quentaris::test::Rig;

class ScanWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void plugAndUnplug();
  void closeDuringScan_data();
  void closeDuringScan();
};

void ScanWindowTest::plugAndUnplug() {
  Rig r(std::vector<quentaris::sim::SimModel>{});
  auto& w = *r.Window;
  QVERIFY(r.WaitListed(0));
  QCOMPARE(w.DevLstIdx, -1);
  QVERIFY(!w.BTN_Upd->isEnabled());

  auto first = r.Bus->Plug(quentaris::test::QuickModel("QT000001", 100001));
  QVERIFY(Rig::WaitFor([&] { return w.CMB_Select->count() == 1; }));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100001"));
  QCOMPARE(w.TXT_SNS->text(), QStringLiteral("100001"));
  QVERIFY(w.BTN_Upd->isEnabled());

  // A second device joins in front of the selection in text order; the selection stays.
  auto second = r.Bus->Plug(quentaris::test::QuickModel("QT000002", 100000));
  QVERIFY(Rig::WaitFor([&] { return w.CMB_Select->count() == 2; }));
  QCOMPARE(w.CMB_Select->itemText(0), QStringLiteral("100000"));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100001"));

  r.Bus->Unplug(first);
  QVERIFY(Rig::WaitFor([&] { return w.CMB_Select->count() == 1; }));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100000"));
  QCOMPARE(w.DevLst[static_cast<std::size_t>(w.DevLstIdx)].SNS, std::string("100000"));

  r.Bus->Unplug(second);
  QVERIFY(Rig::WaitFor([&] { return w.CMB_Select->count() == 0; }));
  QCOMPARE(w.DevLstIdx, -1);
  QVERIFY(w.DevLst.empty());
  QVERIFY(!w.BTN_Upd->isEnabled());
  QVERIFY(w.IsScanning());
}

void ScanWindowTest::closeDuringScan_data() {
  QTest::addColumn<int>("afterMs");
  // At once (the first pass still running), and a little later (waiting in a publication or sleeping).
  QTest::newRow("at once") << 0;
  QTest::newRow("later") << 40;
  QTest::newRow("after a few cycles") << 700;
}

void ScanWindowTest::closeDuringScan() {
  QFETCH(int, afterMs);
  Rig r({quentaris::test::QuickModel("QT000001", 100001), quentaris::test::QuickModel("QT000002", 100002)});
  r.Window->show();
  if (afterMs > 0) QTest::qWait(afterMs);
  QVERIFY(r.Window->close());
  // The thread must end by itself and never publish into the window that is gone.
  QVERIFY(r.Shutdown());
  QCOMPARE(r.Bus->OpenPorts(), 0);
}

QTEST_MAIN(ScanWindowTest)
#include "ScanWindowTest.moc"
