// The update run in the window against simulated devices: confirmation, outcomes, messages, the window after.
#include <sys/stat.h>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "DevUtils.h"
#include "ULanguage.h"
#include "UpdateRun.h"
#include "WorkflowRig.h"

using quentaris::test::Rig;
using quentaris::test::TestWindow;

namespace {

QString Slot(int ix) {
  return QString::fromStdU16String(std::u16string(quentaris::CapL(quentaris::LangEnglish, ix)));
}

using quentaris::test::HoldsImage;

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

// The window after every run: scanning again, unlocked, bar hidden, firmware message centred again.
void CheckBackToScanning(const TestWindow& w) {
  QVERIFY(w.IsScanning());
  QVERIFY(w.ControlsEnabled());
  QVERIFY(w.BTN_Close->isEnabled());
  QVERIFY(w.PNL_Lang->isEnabled());
  QVERIFY(w.PBR->isHidden());
  QCOMPARE(w.PanelTextOf(0), Slot(10));
  const QLabel* shown = w.LBL_FwMsg1->isHidden() ? w.LBL_FwMsg0 : w.LBL_FwMsg1;
  QVERIFY(shown->alignment().testFlag(Qt::AlignHCenter));
  QVERIFY(shown->text() != quentaris::DisplayText(Slot(26)));
}

enum class Fault {
  RefusedTempFolder,
  NoDevice,
  NoReply,
  WriteFails,
  MainVerifyFails,
  NeverBack,
  AuxSilent,
  AuxImageMissing,
  AuxVerifyFails
};

}  // namespace
Q_DECLARE_METATYPE(Fault)

class UpdateWorkflowTest : public QObject {
  Q_OBJECT

 private slots:
  void success();
  void answerNo();
  void defaultButton_data();
  void defaultButton();
  void failures_data();
  void failures();
  void notBackAfterSecondWaitIsStillSuccess();
  void exceptionRunsFinalStepAndGoesOn();
  void lowBatteryProgramsNothing();
  void historyNotWrittenProgramsNothing();
  void unfinishedDeviceIsNotUpToDate();
  void auxStageFollowsDeviceToItsNewIndex();
  void chosenDeviceDropsOutOfLastPass();
  void indexesMoveWhileQuestionIsOpen();
  void dropDownEnabledWhenDevicesArriveAfterEmptyEnd();
  void scanThatCannotStartStillUnlocksWindow();
  void quitRequestWhileAskingProgramsNothing();
};

void UpdateWorkflowTest::success() {
  Rig r;
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  QVERIFY(w.BTN_Upd->isEnabled());
  w.show();
  bool closeRefused = false;
  w.OnQuestion = [&] { closeRefused = !w.close(); };
  QVERIFY(r.RunUpdateByClick());

  QVERIFY(closeRefused);
  QVERIFY(w.isVisible());
  QCOMPARE(w.Questions.size(), std::size_t{1});
  QCOMPARE(w.Questions[0].Text, Slot(30));
  QCOMPARE(w.Questions[0].Title, w.windowTitle().trimmed());
  QVERIFY(w.Questions[0].DefaultYes);  // the device is older than the carried firmware
  QVERIFY(w.Questions[0].Locked);
  QVERIFY(!w.Questions[0].BarShown);

  QCOMPARE(w.Messages.size(), std::size_t{1});
  const TestWindow::TBox& done = w.Messages[0];
  QCOMPARE(done.Text, Slot(29));
  QCOMPARE(done.Text.size(), 41);  // with its trailing blanks
  QCOMPARE(done.Icon, QMessageBox::Information);
  QCOMPARE(done.Title, w.windowTitle().trimmed());
  QVERIFY(done.Locked);
  QVERIFY(done.BarShown);
  QCOMPARE(done.BarValue, 100);

  const auto& dev = *r.Devices[0];
  QVERIFY(HoldsImage(dev.MainFlash(), "FW_32", 18));
  QVERIFY(HoldsImage(dev.AuxFlash(), "FW_8", 9));
  QCOMPARE(dev.Restarts(), 2);
  // Both extracted images are gone.
  QVERIFY(std::filesystem::is_empty(r.Temp.filePath(QStringLiteral("QUENTARIS")).toStdString()));
  CheckBackToScanning(w);

  // The first scan after the run publishes whatever it finds: the device now carries the update.
  QVERIFY(Rig::WaitFor([&] { return !w.DevLstUpd && w.FirmwareStatusSlot() == 23; }));
  QVERIFY(w.BTN_Upd->isEnabled());
  QVERIFY(r.Shutdown());
  QVERIFY(r.Tracer->WindowOpened.load() > 0);
  QVERIFY(r.WindowClosedItsPorts(1));  // the second watch identified over the probe's port
}

void UpdateWorkflowTest::answerNo() {
  Rig r;
  TestWindow& w = *r.Window;
  w.AnswerYes = false;
  QVERIFY(r.WaitListed(1));
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Questions.size(), std::size_t{1});
  QVERIFY(w.Messages.empty());
  CheckBackToScanning(w);
  QVERIFY(w.BTN_Upd->isEnabled());
  QVERIFY(Erased(r.Devices[0]->MainFlash()));
  QCOMPARE(r.Devices[0]->Restarts(), 0);
  QVERIFY(r.Shutdown());
  QCOMPARE(r.Tracer->WindowOpened.load(), 0);
}

void UpdateWorkflowTest::defaultButton_data() {
  QTest::addColumn<int>("swVer");  // 0: no device at all
  QTest::addColumn<bool>("defaultYes");
  QTest::newRow("older (25)") << 0x01C0 << true;
  QTest::newRow("same (23)") << 0x01C1 << false;
  QTest::newRow("newer (24)") << 0x0300 << false;
  QTest::newRow("none selected (-1)") << 0 << true;
}

void UpdateWorkflowTest::defaultButton() {
  QFETCH(int, swVer);
  QFETCH(bool, defaultYes);
  auto model = quentaris::test::QuickModel();
  model.SwVer = static_cast<uint16_t>(swVer);
  Rig r(swVer == 0 ? std::vector<quentaris::sim::SimModel>{} : std::vector{model});
  TestWindow& w = *r.Window;
  w.AnswerYes = false;
  QVERIFY(r.WaitListed(swVer == 0 ? 0 : 1));
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Questions.size(), std::size_t{1});
  QCOMPARE(w.Questions[0].DefaultYes, defaultYes);
}

void UpdateWorkflowTest::failures_data() {
  QTest::addColumn<Fault>("fault");
  QTest::addColumn<bool>("auxTouched");
  QTest::newRow("FW_32 cannot be loaded") << Fault::RefusedTempFolder << false;
  QTest::newRow("no device selected") << Fault::NoDevice << false;
  QTest::newRow("identification fails") << Fault::NoReply << false;
  QTest::newRow("main: write fails") << Fault::WriteFails << false;
  QTest::newRow("main: verify fails") << Fault::MainVerifyFails << false;
  QTest::newRow("not back after first wait") << Fault::NeverBack << false;
  QTest::newRow("aux controller silent") << Fault::AuxSilent << false;
  QTest::newRow("FW_8 missing") << Fault::AuxImageMissing << false;
  QTest::newRow("aux: verify fails") << Fault::AuxVerifyFails << true;
}

void UpdateWorkflowTest::failures() {
  QFETCH(Fault, fault);
  QFETCH(bool, auxTouched);
  Rig r(fault == Fault::NoDevice ? std::vector<quentaris::sim::SimModel>{}
                                 : std::vector{quentaris::test::QuickModel()});
  TestWindow& w = *r.Window;
  if (fault == Fault::RefusedTempFolder) {
    // A temporary folder that others may write to is refused.
    const std::string folder = r.Temp.filePath(QStringLiteral("QUENTARIS")).toStdString();
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
  }
  if (fault == Fault::AuxImageMissing) r.MissingFor = "FW_8";
  QVERIFY(r.WaitListed(fault == Fault::NoDevice ? 0 : 1));

  // Armed while the question is up: the scan has ended, so the fault hits the update only.
  w.OnQuestion = [&] {
    if (r.Devices.empty()) return;
    quentaris::sim::SimFaults f;
    f.NoReply = fault == Fault::NoReply;
    f.FailStatusAtBlock = fault == Fault::WriteFails ? 0 : -1;
    f.FlipMainFlashByte = fault == Fault::MainVerifyFails ? 0x4100 : -1;  // inside the programmed range
    f.NeverComesBack = fault == Fault::NeverBack;
    f.AuxSilent = fault == Fault::AuxSilent;
    f.FlipAuxFlashByte = fault == Fault::AuxVerifyFails ? 0 : -1;
    r.Devices[0]->SetFaults(f);
  };
  if (fault == Fault::NoDevice) {
    w.BTN_UpdClick();  // the button is off with an empty list; the run must still end cleanly
    QVERIFY(Rig::WaitFor([&] { return w.IsScanning() && w.ControlsEnabled(); }));
  } else {
    QVERIFY(r.RunUpdateByClick());
  }

  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(28));
  QCOMPARE(w.Messages[0].Icon, QMessageBox::Warning);
  QCOMPARE(w.Messages[0].Title, w.windowTitle().trimmed());
  CheckBackToScanning(w);
  if (!r.Devices.empty()) QCOMPARE(!Erased(r.Devices[0]->AuxFlash()), auxTouched);
  // A refused folder is left alone: only a regular file is ever removed.
  if (fault == Fault::RefusedTempFolder) {
    QVERIFY(std::filesystem::is_directory(r.Temp.filePath(QStringLiteral("QUENTARIS")).toStdString()));
  }
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

void UpdateWorkflowTest::notBackAfterSecondWaitIsStillSuccess() {
  Rig r;
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  // Once the watch has found the device after its first restart, the second restart is for good.
  QTimer arm;
  QObject::connect(&arm, &QTimer::timeout, [&] {
    if (w.FoundRst.load() && r.Devices[0]->Restarts() == 1) {
      auto f = r.Devices[0]->Faults();
      f.NeverComesBack = true;
      r.Devices[0]->SetFaults(f);
      arm.stop();
    }
  });
  arm.start(1);
  QVERIFY(r.RunUpdateByClick());
  QVERIFY(!arm.isActive());
  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(29));
  QCOMPARE(w.Messages[0].Icon, QMessageBox::Information);
  QVERIFY(!w.FoundRst.load());
  QVERIFY(HoldsImage(r.Devices[0]->AuxFlash(), "FW_8", 9));
  CheckBackToScanning(w);
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

void UpdateWorkflowTest::exceptionRunsFinalStepAndGoesOn() {
  Rig r;
  TestWindow& w = *r.Window;
  r.ThrowFor = "FW_32";
  QVERIFY(r.WaitListed(1));

  // Called directly, once the scan has ended, the exception reaches the caller after the final step.
  w.ScanThread().Terminate();
  QVERIFY(Rig::WaitFor([&] { return w.ScanThread().Finished(); }));
  w.EnableControls(false);
  bool thrown = false;
  try {
    w.RunUpdate();
  } catch (const quentaris::test::TResourceFault&) {
    thrown = true;
  }
  QVERIFY(thrown);
  QVERIFY(w.Messages.empty());
  CheckBackToScanning(w);
  QVERIFY(!w.ScanThread().Terminated());  // a new scanning thread

  // Through the button the run is an event handler of the window: the window comes back all the same.
  QVERIFY(r.WaitListed(1));
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Questions.size(), std::size_t{2});
  QVERIFY(w.Messages.empty());
  CheckBackToScanning(w);
  QVERIFY(Erased(r.Devices[0]->MainFlash()));
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

void UpdateWorkflowTest::lowBatteryProgramsNothing() {
  Rig r;
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  QCOMPARE(w.TXT_Battery->text(), QStringLiteral("87%"));
  // The charge drops after the list was published: the fresh reading decides.
  w.OnQuestion = [&] {
    auto m = r.Devices[0]->Model();
    m.Battery = 5;
    r.Devices[0]->SetModel(m);
  };
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(21));
  QCOMPARE(w.Messages[0].Icon, QMessageBox::Information);
  QCOMPARE(w.Messages[0].Title, w.windowTitle());  // untrimmed
  QVERIFY(w.Messages[0].Title != w.windowTitle().trimmed());
  QCOMPARE(w.TXT_Battery->text(), QStringLiteral("5%"));
  QVERIFY(Erased(r.Devices[0]->MainFlash()));
  QCOMPARE(r.Devices[0]->Restarts(), 0);
  CheckBackToScanning(w);
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

// The attempt cannot be put on record (a damaged store): the device is not touched, and the failure's box says
// why, in the window's language, with the store and what mends it.
void UpdateWorkflowTest::historyNotWrittenProgramsNothing() {
  QTemporaryDir state;
  const std::string store = state.filePath(QStringLiteral("history.sqlite3")).toStdString();
  std::ofstream(store) << "not a database\n";
  Rig r({quentaris::test::QuickModel()}, [&](quentaris::TFrmMainOptions& o) { o.HistoryStore = store; });
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  QVERIFY(r.RunUpdateByClick());

  QCOMPARE(w.Messages.size(), std::size_t{1});
  const TestWindow::TBox& box = w.Messages[0];
  QVERIFY(box.Text.startsWith(Slot(28)));
  QVERIFY(box.Text.contains(QString::fromStdU16String(
      std::u16string(quentaris::NoticeText(quentaris::LangEnglish, quentaris::TNoticeText::HistoryNotWritten)))));
  QVERIFY(box.Text.contains(QString::fromStdString(store)));
  QVERIFY(box.Text.contains(QStringLiteral("quentaris-cli history --repair")));
  QCOMPARE(box.Icon, QMessageBox::Warning);
  const auto& dev = *r.Devices[0];
  QCOMPARE(dev.Restarts(), 0);
  QVERIFY(!HoldsImage(dev.MainFlash(), "FW_32", 18));
  CheckBackToScanning(w);
  QVERIFY(r.Shutdown());
}

// A device whose last update did not finish reports the carried version from its new main controller: the
// window says it is not up to date, offers the update as for an older device, and the update finishes it. A
// store that cannot be read vouches for nothing either.
void UpdateWorkflowTest::unfinishedDeviceIsNotUpToDate() {
  for (const bool damaged : {false, true}) {
    QTemporaryDir state;
    const std::string store = state.filePath(QStringLiteral("history.sqlite3")).toStdString();
    quentaris::THistoryEntry cut;
    cut.Time = "2026-12-01T08:00:00Z";
    cut.DeviceSerial = "100001";
    cut.UsbSerial = "QT000001";
    cut.Outcome = damaged ? "success" : "started";
    cut.MainTouched = true;
    std::string error;
    QVERIFY2(quentaris::AppendHistory(cut, error, store), error.c_str());
    if (damaged) std::filesystem::resize_file(store, 50);
    quentaris::sim::SimModel m = quentaris::test::QuickModel();
    m.SwVer = 0x01C1;  // V2.81, the carried version
    Rig r({m}, [&](quentaris::TFrmMainOptions& o) { o.HistoryStore = store; });
    TestWindow& w = *r.Window;
    QVERIFY(r.WaitListed(1));
    QCOMPARE(w.FirmwareStatusSlot(), 25);
    const QLabel* shown = w.LBL_FwMsg1->isHidden() ? w.LBL_FwMsg0 : w.LBL_FwMsg1;
    QVERIFY(shown->text().contains(quentaris::DisplayText(Slot(25))));
    QVERIFY(w.BTN_Upd->isEnabled());
    QVERIFY(r.RunUpdateByClick());
    QCOMPARE(w.Questions.size(), std::size_t{1});
    QVERIFY(w.Questions[0].DefaultYes);
    QCOMPARE(w.Messages.size(), std::size_t{1});
    if (damaged) {
      // Nothing can be put on record in it: nothing is programmed, and the box says why.
      QVERIFY(w.Messages[0].Text.contains(QStringLiteral("history --repair")));
      QCOMPARE(r.Devices[0]->Restarts(), 0);
      continue;
    }
    QCOMPARE(w.Messages[0].Text, Slot(29));
    QVERIFY(Rig::WaitFor([&] { return !w.DevLstUpd && w.FirmwareStatusSlot() == 23; }));
    QVERIFY(r.Shutdown());
  }
}

void UpdateWorkflowTest::auxStageFollowsDeviceToItsNewIndex() {
  Rig r({quentaris::test::QuickModel("QT000001", 100001), quentaris::test::QuickModel("QT000002", 100002)});
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(2));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100001"));
  QCOMPARE(w.DevLst[static_cast<std::size_t>(w.DevLstIdx)].Idx, 0);
  // While the updated device restarts, the driver's list turns round: it comes back at index 1.
  QTimer turn;
  QObject::connect(&turn, &QTimer::timeout, [&] {
    if (r.Devices[0]->Restarts() == 1) {
      r.Bus->Reverse();
      turn.stop();
    }
  });
  turn.start(1);
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(29));
  QVERIFY(HoldsImage(r.Devices[0]->AuxFlash(), "FW_8", 9));
  QVERIFY(Erased(r.Devices[1]->AuxFlash()));
  QVERIFY(Erased(r.Devices[1]->MainFlash()));
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts(1));
}

void UpdateWorkflowTest::chosenDeviceDropsOutOfLastPass() {
  // A (chosen) and B, B of the other variant: its own Update button would stay disabled.
  auto b = quentaris::test::QuickModel("QT000002", 100002);
  b.MobileFlag = 0;
  quentaris::test::ScanGate gate;
  Rig r({quentaris::test::QuickModel("QT000001", 100001), b},
        [&](quentaris::TFrmMainOptions& o) { o.ScanClock = gate.Clock(); });
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(2));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100001"));
  QVERIFY(Rig::WaitFor([&] { return gate.Sleeping.load(); }));
  // A stops answering, so the pass that follows the click leaves it out and the rebuild selects B.
  quentaris::sim::SimFaults silent;
  silent.NoReply = true;
  r.Devices[0]->SetFaults(silent);
  QString selectedAtQuestion;
  w.OnQuestion = [&] { selectedAtQuestion = w.CMB_Select->currentText(); };
  w.BTN_UpdClick();
  gate.Held = false;
  QVERIFY(Rig::WaitFor([&] { return w.IsScanning() && w.ControlsEnabled(); }));
  QCOMPARE(selectedAtQuestion, QStringLiteral("100002"));
  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(28));
  QCOMPARE(w.Messages[0].Icon, QMessageBox::Warning);
  for (const auto& dev : r.Devices) {
    QVERIFY(Erased(dev->MainFlash()));
    QVERIFY(Erased(dev->AuxFlash()));
    QCOMPARE(dev->Restarts(), 0);
  }
  CheckBackToScanning(w);
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

void UpdateWorkflowTest::indexesMoveWhileQuestionIsOpen() {
  Rig r({quentaris::test::QuickModel("QT000001", 100001), quentaris::test::QuickModel("QT000002", 100002)});
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(2));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("100001"));
  // While the user reads the question the driver's list turns round: the chosen device's old index now
  // names the other one.
  w.OnQuestion = [&] { r.Bus->Reverse(); };
  QVERIFY(r.RunUpdateByClick());
  QCOMPARE(w.Messages.size(), std::size_t{1});
  QCOMPARE(w.Messages[0].Text, Slot(28));
  QCOMPARE(w.Messages[0].Icon, QMessageBox::Warning);
  for (const auto& dev : r.Devices) {
    QVERIFY(Erased(dev->MainFlash()));
    QVERIFY(Erased(dev->AuxFlash()));
    QCOMPARE(dev->Restarts(), 0);
  }
  CheckBackToScanning(w);
  QVERIFY(r.Shutdown());
  QVERIFY(r.WindowClosedItsPorts());
}

void UpdateWorkflowTest::dropDownEnabledWhenDevicesArriveAfterEmptyEnd() {
  quentaris::test::ScanGate gate;
  Rig r({quentaris::test::QuickModel()}, [&](quentaris::TFrmMainOptions& o) { o.ScanClock = gate.Clock(); });
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  QVERIFY(Rig::WaitFor([&] { return gate.Sleeping.load(); }));
  // The device leaves before the last pass: the update ends with an empty list.
  r.Bus->Unplug(r.Devices[0]);
  w.AnswerYes = false;
  w.BTN_UpdClick();
  gate.Held = false;
  QVERIFY(Rig::WaitFor([&] { return w.IsScanning() && w.ControlsEnabled(); }));
  QCOMPARE(w.CMB_Select->count(), 0);
  QVERIFY(!w.CMB_Select->isEnabled());
  // Two devices arrive later; the user must be able to choose between them.
  r.Bus->Plug(quentaris::test::QuickModel("QT000002", 100002));
  r.Bus->Plug(quentaris::test::QuickModel("QT000003", 100003));
  QVERIFY(r.WaitListed(2));
  QVERIFY(w.CMB_Select->isEnabled());
  QVERIFY(w.BTN_Upd->isEnabled());
  QVERIFY(r.Shutdown());
}

void UpdateWorkflowTest::scanThatCannotStartStillUnlocksWindow() {
  std::atomic<bool> failStart{false};
  Rig r({quentaris::test::QuickModel()}, [&](quentaris::TFrmMainOptions& o) {
    o.StartWorker = [&](quentaris::TWorkerThread& t) {
      if (failStart) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      t.Start();
    };
  });
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  w.show();
  w.AnswerYes = false;
  w.OnQuestion = [&] { failStart = true; };
  w.BTN_UpdClick();
  QVERIFY(Rig::WaitFor([&] { return w.ControlsEnabled(); }));
  QVERIFY(!w.IsScanning());
  QVERIFY(w.BTN_Close->isEnabled());
  QVERIFY(!w.BTN_Upd->isEnabled());  // nothing scans, so nothing may be updated
  QVERIFY(w.close());
  QVERIFY(r.Shutdown());
}

void UpdateWorkflowTest::quitRequestWhileAskingProgramsNothing() {
  Rig r;
  TestWindow& w = *r.Window;
  QVERIFY(r.WaitListed(1));
  w.show();
  bool accepted = false;
  // Yes would have been the answer; the request to end comes first.
  w.OnQuestion = [&] { accepted = w.RequestQuit(); };
  w.BTN_UpdClick();
  QVERIFY(Rig::WaitFor([&] { return !w.isVisible(); }));
  QVERIFY(accepted);
  QVERIFY(w.Messages.empty());
  QVERIFY(Erased(r.Devices[0]->MainFlash()));
  QCOMPARE(r.Devices[0]->Restarts(), 0);
  QVERIFY(r.Shutdown());
}

QTEST_MAIN(UpdateWorkflowTest)
#include "UpdateWorkflowTest.moc"
