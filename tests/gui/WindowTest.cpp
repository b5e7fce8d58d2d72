// The main window: captions and title per language, firmware message, battery, calibration display, lock.
#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "DevUtils.h"
#include "QtUiHost.h"
#include "UFrmMain.h"

using quentaris::TDeviceData;
using quentaris::TFrmMain;

namespace {

// A window that does not scan; the variant letter decides the build it plays.
struct Fixture {
  // The language is put into the context before the window is built, so the captions are right
  // straight after construction and no test has to press a language button first.
  explicit Fixture(const QString& variant = QStringLiteral("M"), uint16_t lang = quentaris::LangEnglish) {
    ctx.LanguageId = lang;
    quentaris::TFrmMainOptions options;
    // Tests hand device lists to RebuildDeviceList themselves; the ones that need a running scan
    // call StartScan.
    options.StartScanning = false;
    // First the variant letter, then the version of the update. The same "V2.81" comes back in the
    // window title and, as "V02.81", from VerUpdate().
    options.BuildStrings = std::vector<std::u16string>{variant.toStdU16String(), u"V2.81"};
    window = std::make_unique<TFrmMain>(ctx, options);
  }
  // A test that starts the scan leaves a thread behind that may still use the context.
  ~Fixture() {
    // The handle has to be fetched while the window still exists. The wait comes after the reset
    // but inside the destructor body, where ctx is still alive because members are destroyed only
    // afterwards.
    const quentaris::TThreadHandle scan = window->ScanThread();
    window.reset();
    scan.WaitFor(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  // The window works on the ctx inside this very object, so a fixture must stay where it was
  // built.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  // Declared before window, so that it is constructed first and destroyed last. The window writes
  // to this object: after a language button is pressed, the tests read the new LanguageId here.
  quentaris::TContext ctx;
  std::unique_ptr<TFrmMain> window;
};

// The default software V02.80 is one step below the V02.81 of the fixture's build, so a device
// made without a version counts as not up to date. SN and SNS differ on purpose: the selection
// list shows the SNS text, without the "USB" prefix.
TDeviceData Device(const std::string& sns, bool mobile, const std::string& sw = "V02.80",
                   uint8_t battery = 87) {
  TDeviceData d;
  d.SN = "USB" + sns;
  d.Name = "QUENTARIS TQ";
  d.SNS = sns;
  d.Hw = "V00.03";
  d.Sw = sw;
  d.IsMobile = mobile;
  d.Battery = battery;
  return d;
}

// Sends an expected text through the same conversion as the label texts, so the rows below can be
// written with \r as the paragraph separator.
QString Shown(const char16_t* text) { return quentaris::DisplayText(QString::fromUtf16(text)); }

// Looks at the label's own palette and accepts pure red only; another shade of red would count as
// not red.
bool IsRed(const QLabel* label) { return label->palette().color(QPalette::WindowText) == QColor(255, 0, 0); }

}  // namespace

// Qt Test runs the private slots as test functions and calls a slot ending in _data first to fill
// the table for its namesake. Each test builds its own Fixture, so no window state passes from one
// test or row to the next.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void captions_data();
  void captions();
  void variantFromBuildString_data();
  void variantFromBuildString();
  void languageSwitchWhileScanning();
  void keyboardAndScreenReaderRoutes();
  void firmwareMessage_data();
  void firmwareMessage();
  void updateButtonStaysOffAfterScanStopped();
  void deviceListSortedAndSelectionKept();
  void batteryVisibility_data();
  void batteryVisibility();
  void batteryText();
  void calibrationDisplay();
  void enableControlsLocksClosing();
  void updateNoticeReadable_data();
  void updateNoticeReadable();
  void uiHost();
  void raiseRequestActivates();
};

// A column's type must be the very type that QFETCH names later. The language id is therefore an
// int here and is narrowed to uint16_t only when the fixture is built.
void WindowTest::captions_data() {
  QTest::addColumn<QString>("variant");
  QTest::addColumn<int>("lang");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("connected");
  QTest::addColumn<QString>("update");
  QTest::addColumn<QString>("close");
  QTest::newRow("de") << "M" << 1031 << " Update  QUENTARIS TQ  V2.81"
                      << "Verbundenes Gerät"
                      << "Update"
                      << "Schließen";
  QTest::newRow("en") << "M" << 1033 << " Update  QUENTARIS TQ  V2.81"
                      << "Connected device"
                      << "Update"
                      << "Close";
  // French slot 1 starts with a blank: two blanks between the family and the variant.
  QTest::newRow("fr") << "M" << 1036 << " Mise à jour  QUENTARIS  TQ  V2.81"
                      << "Périphérique connecté"
                      << "Mise à jour"
                      << "Quitter";
  QTest::newRow("en stationary") << "S" << 1033 << " Update  QUENTARIS TQ-650  V2.81"
                                 << "Connected device"
                                 << "Update"
                                 << "Close";
  // 2055 is 0x0807 and shares its low byte with 1031 (0x0407), the German id. English is still
  // expected, so the id has to match as a whole and not by its primary language.
  QTest::newRow("other language reads English") << "M" << 2055 << " Update  QUENTARIS TQ  V2.81"
                                                << "Connected device"
                                                << "Update"
                                                << "Close";
}

void WindowTest::captions() {
  QFETCH(QString, variant);
  QFETCH(int, lang);
  QFETCH(QString, caption);
  QFETCH(QString, connected);
  QFETCH(QString, update);
  QFETCH(QString, close);
  Fixture f(variant, static_cast<uint16_t>(lang));
  TFrmMain& w = *f.window;
  QCOMPARE(w.windowTitle(), caption);
  QCOMPARE(w.BuildWindowCaption(), caption);
  // Only the outer blanks go: " Update  QUENTARIS TQ  V2.81" is shown as "Update  QUENTARIS TQ
  // V2.81", with the double blanks inside kept.
  QCOMPARE(w.LBL_Title->text(), caption.trimmed());
  QCOMPARE(w.LBL_DevConnected->text(), connected);
  QCOMPARE(w.BTN_Upd->text(), update);
  QCOMPARE(w.BTN_Close->text(), close);
  QCOMPARE(w.SPB_DEU->isChecked(), lang == 1031);
  QCOMPARE(w.SPB_FRA->isChecked(), lang == 1036);
  // English is the fallback, so its button is also down for an id without a button, such as 2055.
  QCOMPARE(w.SPB_ENG->isChecked(), lang != 1031 && lang != 1036);
  // The tooltip gives the language's own name and stays the same in every row, whatever language
  // is shown.
  QCOMPARE(w.SPB_FRA->toolTip(), QStringLiteral("Français"));
  // Auto-sized captions are never narrower than their text.
  for (QLabel* label :
       {w.LBL_Hw, w.LBL_Sw, w.LBL_SNS, w.LBL_Battery, w.LBL_DevConnected, w.LBL_DevSel, w.LBL_SN}) {
    QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
             qPrintable(label->text()));
  }
  QVERIFY(w.LBL_Title->fontMetrics().horizontalAdvance(w.LBL_Title->text()) <= w.LBL_Title->width());
  // The size does not depend on the language or the variant, although the captions differ in
  // length.
  QCOMPARE(w.size(), QSize(498, 377));
  QVERIFY(!w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  QVERIFY(!w.IMG_HLX->pixmap().isNull());
  QVERIFY(!w.SPB_DEU->icon().isNull());
}

// Only the exact string "M" makes a mobile build. The comparison respects case and covers the
// whole string, so "m" and "MM" fall to stationary just as "S" does.
void WindowTest::variantFromBuildString_data() {
  QTest::addColumn<QString>("letter");
  QTest::addColumn<bool>("mobile");
  QTest::newRow("M") << "M" << true;
  QTest::newRow("m") << "m" << false;
  QTest::newRow("S") << "S" << false;
  QTest::newRow("MM") << "MM" << false;
}

void WindowTest::variantFromBuildString() {
  QFETCH(QString, letter);
  QFETCH(bool, mobile);
  Fixture f(letter);
  QCOMPARE(f.window->IsMobile, mobile);
  QCOMPARE(f.window->RBN_Mobile->isChecked(), mobile);
  QCOMPARE(f.window->RBN_Stationary->isChecked(), !mobile);
  // isHidden() reports the widget's own state. isVisible() would be false for each child here,
  // because the window itself is never shown in this test.
  QVERIFY(f.window->PNL_DevType->isHidden());
  // "V2.81" from the build strings is padded to the two-digit form that the devices report, as in
  // "V02.80".
  QCOMPARE(f.window->VerUpdate(), std::u16string(u"V02.81"));
}

void WindowTest::languageSwitchWhileScanning() {
  Fixture f(QStringLiteral("M"), quentaris::LangGerman);
  TFrmMain& w = *f.window;
  w.PanelText(QStringLiteral("kept"), 0);
  w.SPB_ENG->click();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangEnglish);
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("kept"));  // not scanning: the status bar keeps its text

  // This starts a real scan thread; the fixture's destructor waits for it to end.
  w.StartScan();
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Device scan"));
  // A click is handled before click() returns, so the status text must already be translated on
  // the next lines without any event processing.
  w.SPB_FRA->click();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangFrench);
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Recherche de périphérique"));
  QCOMPARE(w.LBL_DevSel->text(), QStringLiteral("Sélection de l’appareil"));
  w.SPB_DEU->click();
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Geräte-Scan"));
  QVERIFY(w.SPB_DEU->isChecked() && !w.SPB_FRA->isChecked() && !w.SPB_ENG->isChecked());
}

// A language button is pressed by a click, by Space, and by a screen reader's "toggle" action, which toggles
// without clicking; every route picks the language and leaves exactly one button down. Enter presses the
// focused button as Space does.
void WindowTest::keyboardAndScreenReaderRoutes() {
  Fixture f(QStringLiteral("M"), quentaris::LangEnglish);
  TFrmMain& w = *f.window;
  // The order is English, German, French; the expected lists below follow it.
  const auto down = [&w] { return QList<bool>{w.SPB_ENG->isChecked(), w.SPB_DEU->isChecked(), w.SPB_FRA->isChecked()}; };

  w.SPB_DEU->toggle();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangGerman);
  QCOMPARE(w.LBL_SNS->text(), QStringLiteral("Seriennummer:"));
  QCOMPARE(down(), (QList<bool>{false, true, false}));
  // Toggling the shown language up is pressing it again: it stays down and shown.
  w.SPB_DEU->toggle();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangGerman);
  QCOMPARE(down(), (QList<bool>{false, true, false}));

  // The key goes straight to the named widget, so the button needs no focus and the window need
  // not be shown.
  QTest::keyClick(w.SPB_FRA, Qt::Key_Space);
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangFrench);
  // The text field has no visible caption of its own, so its accessible name must change with the
  // language too.
  QCOMPARE(w.TXT_SNS->accessibleName(), QStringLiteral("Numéro de série"));
  QCOMPARE(down(), (QList<bool>{false, false, true}));
  w.SPB_FRA->click();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangFrench);
  QCOMPARE(down(), (QList<bool>{false, false, true}));
  w.SPB_ENG->click();
  QCOMPARE(f.ctx.LanguageId.load(), quentaris::LangEnglish);
  QCOMPARE(down(), (QList<bool>{true, false, false}));

  // Each language button is a stop of its own for Tab, also after one of them had the focus.
  w.SPB_DEU->setFocus();
  // Within an exclusive group Qt can leave the Tab stop to a single button and take it from the
  // others. The policy is therefore read on all three after they have been pressed and one was
  // given the focus.
  for (QToolButton* b : {w.SPB_ENG, w.SPB_DEU, w.SPB_FRA}) QVERIFY(b->focusPolicy() & Qt::TabFocus);

  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    // A new spy for each key, so that the count of 1 means one click per key and not a sum over
    // the loop.
    QSignalSpy clicked(w.BTN_Close, &QPushButton::clicked);
    QTest::keyClick(w.BTN_Close, static_cast<Qt::Key>(key));
    QCOMPARE(clicked.count(), 1);
  }
}

// In these rows the red text and a disabled update button go together: they mean that there is no
// device to update or that it is the wrong variant. Label 0 is used only by the stationary build
// without a device, whose text has one paragraph more.
void WindowTest::firmwareMessage_data() {
  QTest::addColumn<QString>("variant");
  QTest::addColumn<int>("device");  // -1 none, 0 stationary, 1 mobile
  QTest::addColumn<QString>("sw");
  QTest::addColumn<int>("label");  // which message label shows
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("red");
  QTest::addColumn<bool>("updateEnabled");
  QTest::newRow("mobile build, no device")
      << "M" << -1 << "" << 1
      << Shown(u"Switch on QUENTARIS TQ!\r\rEstablish USB connection!\r\rMain menu QUENTARIS TQ") << true
      << false;
  QTest::newRow("stationary build, no device")
      << "S" << -1 << "" << 0
      << Shown(
             u"Switch on QUENTARIS TQ-650!\r\rEstablish USB connection!\r\rReset calibration!\r\rMain menu "
             u"QUENTARIS TQ-650")
      << true << false;
  QTest::newRow("other variant") << "M" << 0 << "V02.80" << 1
                                 << Shown(u"Selected device is not a QUENTARIS TQ!") << true << false;
  // An up-to-date device, and likewise a newer one, can still be updated: the text only informs,
  // and the button stays on.
  QTest::newRow("same version") << "M" << 1 << "V02.81" << 1
                                << Shown(u"Current update version:  V2.81\r\rSoftware is up to date!")
                                << false << true;
  QTest::newRow("older")
      << "M" << 1 << "V02.80" << 1
      << Shown(u"Current update version:  V2.81\r\rSoftware is not up to date.\r\rPerform update!") << false
      << true;
  // "V2.17" lacks the leading zero. Compared as plain text with "V02.81" it would rank higher,
  // since '2' comes after '0', and the device would wrongly read as newer; the expected answer is
  // that it is older.
  QTest::newRow("fixed old text")
      << "M" << 1 << "V2.17" << 1
      << Shown(u"Current update version:  V2.81\r\rSoftware is not up to date.\r\rPerform update!") << false
      << true;
  QTest::newRow("newer") << "M" << 1 << "V03.00" << 1
                         << Shown(u"Current update version:  V2.81\r\rSoftware is newer!") << false << true;
  QTest::newRow("stationary build, stationary device")
      << "S" << 0 << "V02.81" << 1 << Shown(u"Current update version:  V2.81\r\rSoftware is up to date!")
      << false << true;
}

void WindowTest::firmwareMessage() {
  QFETCH(QString, variant);
  QFETCH(int, device);
  QFETCH(QString, sw);
  QFETCH(int, label);
  QFETCH(QString, text);
  QFETCH(bool, red);
  QFETCH(bool, updateEnabled);
  Fixture f(variant);
  TFrmMain& w = *f.window;
  // Rebuilding the list switches the update button on only while the scan flag is set, so the rows
  // that expect an enabled button depend on this call coming first.
  w.AssumeScanning(true);
  std::vector<TDeviceData> list;
  if (device >= 0) list.push_back(Device("100001", device == 1, sw.toStdString()));
  w.RebuildDeviceList(list);
  QLabel* shown = label == 0 ? w.LBL_FwMsg0 : w.LBL_FwMsg1;
  QLabel* hidden = label == 0 ? w.LBL_FwMsg1 : w.LBL_FwMsg0;
  QCOMPARE(shown->text(), text);
  QVERIFY(!shown->isHidden());
  QVERIFY(hidden->isHidden());
  QCOMPARE(IsRed(shown), red);
  QCOMPARE(shown->alignment(), Qt::Alignment(Qt::AlignCenter));
  QCOMPARE(w.BTN_Upd->isEnabled(), updateEnabled);
  // DevLstIdx is an index into the published list: 0 for the single device, -1 when nothing is
  // selected.
  QCOMPARE(w.DevLstIdx, device >= 0 ? 0 : -1);
  if (device >= 0)
    QCOMPARE(w.TXT_Sw->text(), QString::fromStdU16String(quentaris::DisplayVersion(sw.toStdU16String())));
}

void WindowTest::updateButtonStaysOffAfterScanStopped() {
  Fixture f;
  TFrmMain& w = *f.window;
  w.AssumeScanning(true);
  w.RebuildDeviceList({Device("100001", true)});
  QVERIFY(w.BTN_Upd->isEnabled());
  // The update clears the scan flag; a last publication must not switch the button on again.
  w.AssumeScanning(false);
  // Stands in for the update, which leaves the button disabled. RebuildDeviceList would otherwise
  // start from an enabled button and the check would prove nothing.
  w.BTN_Upd->setEnabled(false);
  // The second device makes this list differ from the previous one, so it cannot pass for a
  // repeated publication.
  w.RebuildDeviceList({Device("100001", true), Device("100002", true)});
  QVERIFY(!w.BTN_Upd->isEnabled());
}

void WindowTest::deviceListSortedAndSelectionKept() {
  Fixture f;
  TFrmMain& w = *f.window;
  // The drop-down list is in text order, so "1000" comes before "999", while DevLst keeps the
  // order of publication. Item index and DevLstIdx are therefore different numbers and must not be
  // mixed up.
  w.RebuildDeviceList({Device("999", true), Device("1000", true), Device("abd", true), Device("ABC", true)});
  QStringList items;
  for (int i = 0; i < w.CMB_Select->count(); ++i) items << w.CMB_Select->itemText(i);
  QCOMPARE(items, (QStringList{"1000", "999", "ABC", "abd"}));
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("1000"));
  // Item 0, "1000", is the second record of the published list, hence 1.
  QCOMPARE(w.DevLstIdx, 1);

  w.CMB_Select->setCurrentIndex(3);
  // Called by hand to play the user's choice after the index was set. Item 3 is "abd", which is
  // record 2.
  w.CMB_SelectClick();
  QCOMPARE(w.DevLstIdx, 2);
  // The same devices in another order: the selection follows its text.
  w.RebuildDeviceList({Device("ABC", true), Device("abd", true), Device("999", true)});
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("abd"));
  // "abd" is now item 2 of 999, ABC, abd, but record 1 of the new list.
  QCOMPARE(w.DevLstIdx, 1);
  // The selected one goes: the first item in text order is selected.
  w.RebuildDeviceList({Device("ABC", true), Device("999", true)});
  QCOMPARE(w.CMB_Select->currentText(), QStringLiteral("999"));
  QCOMPARE(w.DevLstIdx, 1);
  // Two devices with the same serial: both items bind the first record.
  w.RebuildDeviceList({Device("7", true, "V02.80", 10), Device("7", true, "V02.81", 20)});
  QCOMPARE(w.CMB_Select->count(), 2);
  w.CMB_Select->setCurrentIndex(1);
  w.CMB_SelectClick();
  // A record is looked up by its serial text and the first match wins, so choosing item 1 still
  // gives record 0.
  QCOMPARE(w.DevLstIdx, 0);
  // Everything unplugged.
  w.RebuildDeviceList({});
  QCOMPARE(w.DevLstIdx, -1);
  QVERIFY(w.TXT_SNS->text().isEmpty());
}

// With a device selected, the device's own type decides and the build does not matter. Without
// one, the build's variant decides.
void WindowTest::batteryVisibility_data() {
  QTest::addColumn<QString>("variant");
  QTest::addColumn<int>("device");  // -1 none, 0 stationary, 1 mobile
  QTest::addColumn<bool>("visible");
  QTest::newRow("mobile build, no device") << "M" << -1 << true;
  QTest::newRow("stationary build, no device") << "S" << -1 << false;
  QTest::newRow("mobile build, mobile device") << "M" << 1 << true;
  QTest::newRow("mobile build, stationary device") << "M" << 0 << false;
  QTest::newRow("stationary build, mobile device") << "S" << 1 << true;
  QTest::newRow("stationary build, stationary device") << "S" << 0 << false;
}

void WindowTest::batteryVisibility() {
  QFETCH(QString, variant);
  QFETCH(int, device);
  QFETCH(bool, visible);
  Fixture f(variant);
  TFrmMain& w = *f.window;
  std::vector<TDeviceData> list;
  if (device >= 0) list.push_back(Device("5", device == 1));
  w.RebuildDeviceList(list);
  QCOMPARE(!w.LBL_Battery->isHidden(), visible);
  QCOMPARE(!w.TXT_Battery->isHidden(), visible);
  // The handler of the radio button must not change the battery display, whatever the build or the
  // device.
  w.RBN_StationaryClick();
  QCOMPARE(!w.TXT_Battery->isHidden(), visible);
  // In the mobile build the field is visible without a device, but it must be empty.
  if (device < 0) QVERIFY(w.TXT_Battery->text().isEmpty());
}

void WindowTest::batteryText() {
  Fixture f;
  TFrmMain& w = *f.window;
  w.RebuildDeviceList({Device("5", true, "V02.80", 87)});
  QCOMPARE(w.TXT_Battery->text(), QStringLiteral("87%"));
  // The value is shown as it comes, without a limit at 100. With false as the second argument only
  // the text changes, and the record keeps its 87; with true, as below, the record takes the new
  // value as well.
  w.ShowBattery(255, false);
  QCOMPARE(w.TXT_Battery->text(), QStringLiteral("255%"));
  // QCOMPARE wants the same type on both sides, so the uint8_t is widened to int.
  QCOMPARE(int{w.DevLst[0].Battery}, 87);
  w.ShowBattery(12, true);
  QCOMPARE(int{w.DevLst[0].Battery}, 12);
}

void WindowTest::calibrationDisplay() {
  Fixture f;
  TFrmMain& w = *f.window;
  w.show();
  // The scan puts "Device scan" into the status bar, the text to which the calibration values are
  // appended.
  w.StartScan();
  // Key preview: the window sees Ctrl+Alt+F11 although the drop-down list has the focus.
  QTest::keyClick(w.CMB_Select, Qt::Key_F11, Qt::ControlModifier | Qt::AltModifier);
  QVERIFY(w.IsIOutCalScan());
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Device scan"));  // nothing selected: slot 10 alone

  TDeviceData d = Device("5", true);
  // 0xFFFF stands for a raw 16-bit word and reads as -1 when signed. The values are in the order
  // I1a, I1b, I2a, I2b.
  d.IOutCal = {static_cast<int16_t>(0xFFFF), 5, -300, 2000};
  w.RebuildDeviceList({d});
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Device scan       I1a: -1;   I1b: 5;   I2a: -300;   I2b: 2000"));

  QTest::keyClick(&w, Qt::Key_F11, Qt::ControlModifier);  // Alt missing: no change
  QVERIFY(w.IsIOutCalScan());
  // Ctrl and Alt must both be held, but an additional Shift does no harm. The same keys switch the
  // display off again, and the values leave the status bar although the device is still selected.
  QTest::keyClick(w.CMB_Select, Qt::Key_F11, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
  QVERIFY(!w.IsIOutCalScan());
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Device scan"));
}

void WindowTest::enableControlsLocksClosing() {
  Fixture f;
  TFrmMain& w = *f.window;
  // The flag has to be set before the list arrives, or the update button would not be on and the
  // later checks of it would say nothing.
  w.AssumeScanning(true);
  w.RebuildDeviceList({Device("5", true)});
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));

  w.EnableControls(false);
  QVERIFY(!w.BTN_Close->isEnabled());
  QVERIFY(!w.BTN_Upd->isEnabled());
  QVERIFY(!w.CMB_Select->isEnabled());
  QVERIFY(!w.PNL_Lang->isEnabled());
  QVERIFY(!w.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  // Qt hides a window when its flags are changed, so taking away the close button must be followed
  // by showing the window again. The same holds when the lock is lifted below.
  QVERIFY(w.isVisible());
  // close() returns false when the window refuses the close event.
  QVERIFY(!w.close());  // as the window manager's close does
  QVERIFY(w.isVisible());
  QCoreApplication::processEvents();
  QVERIFY(w.isVisible());  // a refused close is not carried out later

  w.EnableControls(true);
  QVERIFY(w.BTN_Close->isEnabled());
  QVERIFY(w.BTN_Upd->isEnabled());
  QVERIFY(w.CMB_Select->isEnabled());
  QVERIFY(w.PNL_Lang->isEnabled());
  QVERIFY(w.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(w.isVisible());
  w.BTN_Close->click();
  QVERIFY(!w.isVisible());
}

void WindowTest::updateNoticeReadable_data() {
  QTest::addColumn<int>("lang");
  // The table column is declared as int, so the language constants are widened to match.
  QTest::newRow("de") << int{quentaris::LangGerman};
  QTest::newRow("en") << int{quentaris::LangEnglish};
  QTest::newRow("fr") << int{quentaris::LangFrench};
}

// Every line of the update notice is shown whole, and nothing else is drawn beneath it; the firmware
// message afterwards brings the label and the logo back to the layout.
void WindowTest::updateNoticeReadable() {
  QFETCH(int, lang);
  Fixture f(QStringLiteral("M"), static_cast<uint16_t>(lang));
  TFrmMain& w = *f.window;
  // The checks below use isVisible(), which is true for a child only when its window is shown as
  // well.
  w.show();
  w.ShowUpdateNotice();
  const QLabel* notice = w.LBL_FwMsg1;
  QVERIFY(notice->isVisible());
  QVERIFY(!w.LBL_FwMsg0->isVisible());
  // The expected text is taken from the window's own captions, because this test is about the fit
  // and not the wording.
  QCOMPARE(notice->text(), quentaris::DisplayText(w.CapL(26)));
  const QFontMetrics fm(notice->font());
  // The width inside the label's frame and margins, which is what the text can really use.
  const int room = notice->contentsRect().width();
  for (const QString& line : notice->text().split(QLatin1Char('\n'))) {
    QVERIFY2(fm.horizontalAdvance(line) <= room, qPrintable(line));
  }
  QVERIFY(notice->geometry().right() <= w.Shape2->geometry().right());
  // The logo has to disappear only if the notice reaches over it, so this check depends on the
  // geometry.
  if (notice->geometry().intersects(w.IMG_HLX->geometry())) QVERIFY(!w.IMG_HLX->isVisible());

  w.ShowFirmwareMessage();
  // 340 is the label's width in the normal layout, which must return whatever width the notice
  // used.
  QCOMPARE(w.LBL_FwMsg1->width(), 340);
  QVERIFY(w.IMG_HLX->isVisible());
}

void WindowTest::uiHost() {
  Fixture f;
  TFrmMain& w = *f.window;
  quentaris::IUiHost& ui = w.UiHost();
  // The window enters its host in the context, so code that has only the context can still reach
  // this window.
  QCOMPARE(f.ctx.Ui, &ui);
  // Positions are held within 0 to 100: 150 becomes 100, and -5 becomes 0.
  ui.SetProgressPosition(150);
  QCOMPARE(ui.ProgressPosition(), 100);
  ui.SetProgressPosition(-5);
  QCOMPARE(ui.ProgressPosition(), 0);
  ui.SetProgressVisible(true);
  QVERIFY(!w.PBR->isHidden());
  ui.PanelText(u"Update");
  QCOMPARE(w.PanelTextOf(0), QStringLiteral("Update"));

  // Events keep flowing while the wait runs.
  bool ran = false;
  // A timer of 0 ms fires only when events are processed, so ran stays false if WaitUntil merely
  // sleeps.
  QTimer::singleShot(0, &w, [&ran] { ran = true; });
  ui.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  QVERIFY(ran);

  // The question is a modal warning box titled with the window caption; each answer is reported.
  for (auto answer : {QMessageBox::Yes, QMessageBox::Cancel}) {
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // AskYesCancel blocks until the box is answered, so the answer has to come from a timer inside
    // the box's event loop. It is a std::function so that it can name itself and try again every
    // 10 ms. The captured locals outlive it, as the question returns only after the click.
    std::function<void()> answerBox = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        QTimer::singleShot(10, &w, answerBox);  // not open yet
        return;
      }
      title = box->windowTitle();
      icon = box->icon();
      box->button(answer)->click();
    };
    // Must be set before the question is asked; afterwards this code no longer runs until someone
    // answers.
    QTimer::singleShot(0, &w, answerBox);
    const bool yes = ui.AskYesCancel(u"Continue?");
    QCOMPARE(yes, answer == QMessageBox::Yes);
    QCOMPARE(title, w.windowTitle());
    QCOMPARE(icon, QMessageBox::Warning);
  }
}

void WindowTest::raiseRequestActivates() {
  Fixture f;
  TFrmMain& w = *f.window;
  // IsFirst() is true for a fresh window and must be false once the request has been handled, as
  // checked at the end.
  QVERIFY(w.IsFirst());
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  // A second window takes the activation away first; otherwise the main window could be active
  // already and the request would prove nothing.
  QWidget other;
  other.show();
  other.activateWindow();
  // The window system activates windows in its own time, so the state is polled and not read once.
  QTRY_VERIFY(other.isActiveWindow());
  // What a second start's request does: front and active.
  w.AppEvtsMessage();
  QTRY_VERIFY(w.isActiveWindow());
  QVERIFY(!w.IsFirst());
}

// Supplies main() with the QApplication that the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
