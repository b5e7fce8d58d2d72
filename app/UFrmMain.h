// TFrmMain: the program's one window: layout, captions, device presentation and the lock for an update.
#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ColorButton.h"
#include "DevContext.h"
#include "DevTypes.h"
#include "Separator.h"

namespace quentaris {

class TTrdScanIdent;
class TTrdScanIdentRst;
class QtUiHost;

struct TFrmMainOptions {
  // Tests and the screenshot tool fill DevLst themselves and keep the scan from starting.
  bool StartScanning = true;
  // Build strings to use instead of the embedded ones (variant letter, carried version).
  std::optional<std::vector<std::u16string>> BuildStrings;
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

  // ---- Device presentation ----
  void CMB_SelectClick();
  void ShowFirmwareMessage();
  void ShowBattery(uint8_t Value, bool Store);
  void UpdateBatteryVisibility();
  [[nodiscard]] QString DeviceTitle() const;
  [[nodiscard]] QString UpdateTitle() const;
  [[nodiscard]] QString BuildWindowCaption() const;
  [[nodiscard]] int32_t FirmwareStatusSlot() const;
  void ShowCalibrationInfo();
  // Key preview: sees every key pressed in the window before the control that has the focus.
  void FormKeyDown(int key, Qt::KeyboardModifiers shift);
  void EnableControls(bool Enable);
  void RBN_StationaryClick();
  void RBN_MobileClick();
  void BTN_CloseClick();
  void BTN_UpdClick();
  // Replaces DevLst and the drop-down items with a scan's result, keeps the selection by its text and
  // runs the selection handler.
  void RebuildDeviceList(const std::vector<TDeviceData>& list);

  // A second start asks this instance to come to the front (not restored when minimised).
  void AppEvtsMessage();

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
  QLabel* LBL_FwMsg0 = nullptr;
  QLabel* LBL_FwMsg1 = nullptr;
  QComboBox* CMB_Select = nullptr;
  QLineEdit* TXT_Hw = nullptr;
  QLineEdit* TXT_Sw = nullptr;
  QLineEdit* TXT_SNS = nullptr;
  QFrame* StatusBar = nullptr;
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
  TTrdScanIdent* m_TrdScanIdent = nullptr;
  TTrdScanIdentRst* m_TrdScanIdentRst = nullptr;
  std::u16string m_sVerUpdate;
  bool m_FwLoaded = false;
  bool m_IsScanIdentRst = false;

 public:
  int32_t DevLstIdx = -1;
  std::vector<TDeviceData> DevLst;
  bool IsMobile = false;
  bool DevLstUpd = true;
  // Written by the reconnection watch's thread.
  std::atomic<bool> FoundRst{false};

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();
  void SetCaption(QLabel* label, const QString& text);
  void SetWindowMenu(bool full);

  TContext& m_Ctx;
  TFrmMainOptions m_Options;
  std::unique_ptr<QtUiHost> m_UiHost;
  QLabel* m_Panel0 = nullptr;
  QButtonGroup* m_LangGroup = nullptr;
  bool m_ControlsEnabled = true;
  bool m_Centred = false;
  const QEvent* m_KeyEvent = nullptr;
  const QWidget* m_KeyNext = nullptr;
};

// Text for display: the tables break lines with a single carriage return.
QString DisplayText(const QString& text);

}  // namespace quentaris
