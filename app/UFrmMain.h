// TFrmMain: the program's one window: layout, captions, device presentation, scanning and the update.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Accessibility.h"
#include "ColorButton.h"
#include "DevContext.h"
#include "DevTypes.h"
#include "History.h"
#include "HistoryStore.h"
#include "Separator.h"
#include "UpdateSequence.h"
#include "WindowThread.h"
#include "WorkerThread.h"

namespace quentaris {

class QtUiHost;

struct TFrmMainOptions {
  // Tests and the screenshot tool fill DevLst themselves and keep the scan from starting.
  bool StartScanning = true;
  // Build strings to use instead of the embedded ones (variant letter, carried version).
  std::optional<std::vector<std::u16string>> BuildStrings;
  // Clock and sleep of the scanning thread and of the reconnection watch (empty parts: real time).
  TClockSleep ScanClock;
  TClockSleep WatchClock;
  // How the scanning thread and the watch are started (empty: TWorkerThread::Start); tests make it fail.
  std::function<void(TWorkerThread&)> StartWorker;
  // The history store updates are recorded in (empty: the real one, HistoryPath()). Only a store given here is
  // also asked whether a device that reports the carried version finished its last update.
  std::string HistoryStore;
};

class TFrmMain : public QWidget {
  Q_OBJECT

 public:
  explicit TFrmMain(TContext& ctx, TFrmMainOptions options = {});
  ~TFrmMain() override;
  TFrmMain(const TFrmMain&) = delete;
  TFrmMain& operator=(const TFrmMain&) = delete;

  [[nodiscard]] TContext& Context() { return m_Ctx; }

  // ---- Texts ----
  [[nodiscard]] QString CapL(int Ix) const;
  void PanelText(const QString& s, int Panel);
  [[nodiscard]] QString PanelTextOf(int Panel) const;

  // ---- Start-up, shut-down, languages ----
  void FormCreate();
  void FormDestroy();
  void FormActivate();
  void ApplyLanguage();
  void SPB_DEUClick();
  void SPB_ENGClick();
  void SPB_FRAClick();
  void StartScan();
  // Sets the scanning state without a thread (tests and the screenshot tool fill DevLst themselves).
  void AssumeScanning(bool on);
  // A scan pass's result, in the window's thread while the scanning thread waits.
  void PublishScan(const std::vector<TDeviceData>& scan);
  // Whether the last pass found a device that is there but that this user may not open: the status bar
  // then carries a one-line hint beside its panel text.
  void ShowNoAccessHint(bool present);
  [[nodiscard]] bool NoAccessHintShown() const;
  [[nodiscard]] QString NoAccessHintText() const;
  [[nodiscard]] const QLabel& NoAccessHintLabel() const { return *m_NoAccessHint; }
  // The threads started last. At program exit, once the window is gone, whoever owns the context waits
  // for them: they may still be in a pass that uses it.
  [[nodiscard]] TThreadHandle ScanThread() const { return m_TrdScanIdent; }
  [[nodiscard]] TThreadHandle ReconnectWatchThread() const { return m_TrdScanIdentRst; }

  // ---- Reconnection watch ----
  void StartReconnectWatch(uint32_t WaitBeforeExecute);
  void ReconnectWatchDone();
  [[nodiscard]] bool IsScanIdentRst() const { return m_IsScanIdentRst.load(); }

  // ---- Device presentation ----
  void CMB_SelectClick();
  void ShowFirmwareMessage();
  // The notice shown while an update runs, in the shorter message label above the progress bar.
  void ShowUpdateNotice();
  void ShowBattery(uint8_t Value, bool Store);
  void UpdateBatteryVisibility();
  [[nodiscard]] QString DeviceTitle() const;
  [[nodiscard]] QString UpdateTitle() const;
  [[nodiscard]] QString BuildWindowCaption() const;
  [[nodiscard]] int32_t FirmwareStatusSlot() const;
  // The history says the device's last update finished, or it never recorded one; false when it says the
  // update did not finish or it cannot be read.
  [[nodiscard]] bool HistoryVouchesFor(const TDeviceData& device) const;
  void ShowCalibrationInfo();
  // Key preview: sees every key pressed in the window before the control that has the focus.
  void FormKeyDown(int key, Qt::KeyboardModifiers shift);
  void EnableControls(bool Enable);
  void RBN_StationaryClick();
  void RBN_MobileClick();
  void BTN_CloseClick();
  void BTN_UpdClick();
  // The update itself; the end handler of the scanning thread that BTN_UpdClick stopped. Its final step
  // (link closed, scan restarted, window unlocked) runs on every way out; an exception goes on to the caller.
  void RunUpdate();
  // Replaces DevLst and the drop-down items with a scan's result, keeps the selection by its text and
  // runs the selection handler.
  void RebuildDeviceList(const std::vector<TDeviceData>& list);

  // A second start asks this instance to come to the front (not restored when minimised).
  void AppEvtsMessage();

  // A request from outside to end the program (SIGTERM, SIGHUP), taken as a close: accepted at once when no
  // update runs (an open question about one, or its result, is closed first: nothing more is programmed).
  // While the update runs the window stays, and closes once it has ended, its outcome on standard error
  // instead of a box that nobody may be there to confirm. False when the close waits for the update.
  bool RequestQuit();
  [[nodiscard]] bool UpdateRunning() const { return m_UpdateRunning; }

 signals:
  // The update sequence has started (true) or ended (false).
  void UpdateRunningChanged(bool running);

 public:

  [[nodiscard]] bool ControlsEnabled() const { return m_ControlsEnabled; }
  [[nodiscard]] bool IsScanning() const { return m_IsScan; }
  [[nodiscard]] bool IsIOutCalScan() const { return m_IsIOutCalScan; }
  [[nodiscard]] bool IsFirst() const { return m_First; }
  [[nodiscard]] const std::u16string& VerUpdate() const { return m_sVerUpdate; }
  [[nodiscard]] QtUiHost& UiHost() { return *m_UiHost; }

  // ---- Controls, back to front ----
  QWidget* Shape1 = nullptr;
  QWidget* Shape2 = nullptr;
  QLabel* LBL_Hw = nullptr;
  QLabel* LBL_Sw = nullptr;
  QLabel* LBL_DevConnected = nullptr;
  QLabel* LBL_DevSel = nullptr;
  QLabel* LBL_SN = nullptr;
  QLabel* IMG_HLX = nullptr;
  QLabel* LBL_Battery = nullptr;
  QLabel* LBL_SNS = nullptr;
  QLabel* LBL_Title = nullptr;
  TMessageLabel* LBL_FwMsg0 = nullptr;
  TMessageLabel* LBL_FwMsg1 = nullptr;
  QComboBox* CMB_Select = nullptr;
  QLineEdit* TXT_Hw = nullptr;
  QLineEdit* TXT_Sw = nullptr;
  QLineEdit* TXT_SNS = nullptr;
  TStatusBarFrame* StatusBar = nullptr;
  TSeparator* Separator1 = nullptr;
  QProgressBar* PBR = nullptr;
  QLineEdit* TXT_Battery = nullptr;
  TSeparator* Separator2 = nullptr;
  TColorButton* BTN_Upd = nullptr;
  TColorButton* BTN_Close = nullptr;
  QWidget* PNL_DevType = nullptr;
  QRadioButton* RBN_Stationary = nullptr;
  QRadioButton* RBN_Mobile = nullptr;
  QWidget* PNL_Lang = nullptr;
  QToolButton* SPB_ENG = nullptr;
  QToolButton* SPB_DEU = nullptr;
  QToolButton* SPB_FRA = nullptr;

  // ---- Fields, in declaration order ----
 private:
  bool m_First = true;
  bool m_IsScan = false;
  bool m_IsIOutCalScan = false;
  TThreadHandle m_TrdScanIdent;
  TThreadHandle m_TrdScanIdentRst;
  std::u16string m_sVerUpdate;
  bool m_FwLoaded = false;
  std::atomic<bool> m_IsScanIdentRst{false};

 public:
  int32_t DevLstIdx = -1;
  std::vector<TDeviceData> DevLst;
  bool IsMobile = false;
  bool DevLstUpd = true;
  // Set when the reconnection watch finds the device (handed over through the queue); read once its end
  // handler has run.
  std::atomic<bool> FoundRst{false};
  // The driver index at which the watch found the device again: after a restart it may sit elsewhere.
  std::atomic<int32_t> FoundRstIdx{-1};

 protected:
  // The update's message boxes, owned by the window; tests answer and record them instead.
  // AskYesNo is false only for the answer No.
  virtual bool AskYesNo(const QString& text, const QString& title, bool defaultYes);
  virtual void ShowMessage(const QString& text, QMessageBox::Icon icon, const QString& title);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();
  // Names and descriptions for assistive technology in the current language; nothing visible changes.
  void ApplyAccessibleNames();
  void SetCaption(QLabel* label, const QString& text);
  void PlaceNoAccessHint();
  void SetWindowMenu(bool full);
  class TWindowUpdateHost;
  void RunUpdateSteps();
  void RecordUpdate(THistoryAttempt& attempt, const TUpdateRequest& request, const TUpdateOutcome& outcome,
                    const THistoryClock& clock) const;
  void FinishUpdate();
  void WaitForReconnectWatch();
  void StartWorker(TWorkerThread& thread);

  TContext& m_Ctx;
  TFrmMainOptions m_Options;
  // Carries the workers' calls into this thread; outlives the window when a worker still holds it.
  std::shared_ptr<TWindowQueue> m_Queue;
  std::unique_ptr<QtUiHost> m_UiHost;
  QLabel* m_Panel0 = nullptr;
  QLabel* m_NoAccessHint = nullptr;  // in the status bar, right of panel 0's text; hidden while not needed
  bool m_NoAccessPresent = false;
  bool m_ControlsEnabled = true;
  // Between the start and the end of the update sequence; a quit request waits for it.
  bool m_UpdateRunning = false;
  bool m_QuitRequested = false;
  // The device shown when Update was pressed; the update programs that device or none.
  std::optional<TDeviceData> m_UpdChosen;
  // The history's word on the selected device, asked once per device and version shown (the store is opened on
  // the window's thread), and asked again after an update.
  mutable std::string m_HistoryKey;
  mutable bool m_HistoryVouches = true;
  // The record the reconnection watch found, handed over through the queue before FoundRst; read after its
  // end handler.
  std::optional<TDeviceData> m_FoundRstRec;
  bool m_Centred = false;
  const QEvent* m_KeyEvent = nullptr;
  const QWidget* m_KeyNext = nullptr;
};

// Text for display: the tables break lines with a single carriage return.
QString DisplayText(const QString& text);

}  // namespace quentaris
