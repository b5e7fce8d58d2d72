// The main window: controls and layout, captions in three languages, device presentation, scanning, update.
#include "UFrmMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "DevUtils.h"
#include "History.h"
#include "QtTranslations.h"
#include "QtUiHost.h"
#include "Resources.h"
#include "ScanPublication.h"
#include "TrdScanIdent.h"
#include "TrdScanIdentRst.h"
#include "ULanguage.h"
#include "UpdateSequence.h"

namespace quentaris {

namespace {

const QColor LightGrey(240, 240, 240);
const QColor Blue(34, 110, 170);
const QColor Red(255, 0, 0);
// The message labels are 340 wide; inside the blue frame a line can reach 439 (x 28 to 467).
constexpr int kFwMsgWidth = 340;
constexpr int kFwMsgWideWidth = 439;

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

// Tahoma where installed, the platform's sans-serif otherwise; always 11 px as the layout is made for it.
// A fallback face wider than Tahoma is narrowed when the longest left-hand caption would run into its field.
QFont WindowFont() {
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    return tahoma;
  }
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(11);
  constexpr int Room = 122 - 28 - 4;  // from the captions' left edge to the fields, less a small gap
  int widest = 0;
  for (uint16_t lang : {LangGerman, LangEnglish, LangFrench}) {
    for (int slot : {4, 6}) {
      const QString text = QString::fromStdU16String(std::u16string(quentaris::CapL(lang, slot)));
      widest = std::max(widest, QFontMetrics(f).horizontalAdvance(text));
    }
  }
  if (widest > Room) f.setStretch(QFont::SemiCondensed);
  return f;
}

QFont SizedFont(const QFont& base, int pixels, bool bold) {
  QFont f = base;
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

void Fill(QWidget* w, const QColor& color) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, color);
  w->setPalette(pal);
}

QLabel* MakeLabel(QWidget* parent, int x, int y, int w, int h) {
  auto* label = new QLabel(parent);
  label->setGeometry(x, y, w, h);
  label->setWordWrap(false);
  return label;
}

QLineEdit* MakeField(QWidget* parent, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(x, y, w, h);
  edit->setReadOnly(true);
  QPalette pal = edit->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  edit->setPalette(pal);
  return edit;
}

TColorButton* MakeColorButton(QWidget* parent, int x, int y) {
  auto* button = new TColorButton(parent);
  button->setGeometry(x, y, 114, 23);
  button->SetBackColor(Blue);
  button->SetForeColor(Qt::white);
  button->SetHoverColor(Blue);
  return button;
}

QToolButton* MakeLangButton(QWidget* parent, int x, const char* picture, const QString& hint) {
  auto* button = new QToolButton(parent);
  button->setGeometry(x, 0, 22, 22);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setIcon(QIcon(QString::fromLatin1(picture)));
  button->setIconSize(QSize(16, 16));
  button->setToolTip(hint);
  return button;
}

}  // namespace

QString DisplayText(const QString& text) {
  QString shown = text;
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

TFrmMain::TFrmMain(TContext& ctx, TFrmMainOptions options)
    : QWidget(nullptr),
      m_Ctx(ctx),
      m_Options(std::move(options)),
      m_Queue(std::make_shared<TWindowQueue>()),
      m_UiHost(std::make_unique<QtUiHost>(*this)) {
  // Workers only enqueue; the queued invocation runs their calls in this thread's event loop, also inside
  // nested loops (waits, message boxes). The weak_ptr keeps a late invocation from reviving the queue.
  m_Queue->SetWakeUp([this, q = std::weak_ptr<TWindowQueue>(m_Queue)] {
    QMetaObject::invokeMethod(
        this,
        [q] {
          if (auto p = q.lock()) p->ProcessPending();
        },
        Qt::QueuedConnection);
  });
  // A title bar with the window menu and the close button, but neither minimise nor maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(498, 377);
  setFont(WindowFont());
  InstallAccessibleFactory();
  Fill(this, LightGrey);
  CreateControls();
  m_Ctx.Ui = m_UiHost.get();
  qApp->installEventFilter(this);
  FormCreate();
}

TFrmMain::~TFrmMain() {
  qApp->removeEventFilter(this);
  FormDestroy();
  if (m_Ctx.Ui == m_UiHost.get()) m_Ctx.Ui = nullptr;
}

void TFrmMain::CreateControls() {
  const QFont base = font();

  Shape1 = new QWidget(this);
  Shape1->setGeometry(8, 8, 482, 343);
  Fill(Shape1, Blue);
  Shape2 = new QWidget(this);
  Shape2->setGeometry(16, 16, 466, 327);
  Fill(Shape2, LightGrey);
  MarkDecorative(Shape1);
  MarkDecorative(Shape2);

  LBL_Hw = MakeLabel(this, 28, 92, 51, 13);
  LBL_Sw = MakeLabel(this, 268, 92, 48, 13);
  LBL_DevConnected = MakeLabel(this, 28, 60, 126, 16);
  LBL_DevConnected->setFont(SizedFont(base, 13, true));
  LBL_DevSel = MakeLabel(this, 28, 291, 72, 13);
  LBL_SN = MakeLabel(this, 28, 316, 13, 13);

  IMG_HLX = MakeLabel(this, 368, 180, 105, 54);
  IMG_HLX->setPixmap(QPixmap(QStringLiteral(":/images/logo.png")));
  IMG_HLX->setScaledContents(true);
  IMG_HLX->setAlignment(Qt::AlignCenter);
  MarkDecorative(IMG_HLX);

  LBL_Battery = MakeLabel(this, 268, 123, 42, 13);
  LBL_SNS = MakeLabel(this, 28, 123, 72, 13);

  LBL_Title = MakeLabel(this, 27, 25, 445, 25);
  LBL_Title->setFont(SizedFont(base, 21, true));
  LBL_Title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  LBL_FwMsg0 = new TMessageLabel(this);
  LBL_FwMsg0->setGeometry(28, 164, kFwMsgWidth, 106);
  LBL_FwMsg1 = new TMessageLabel(this);
  LBL_FwMsg1->setGeometry(28, 164, kFwMsgWidth, 84);
  for (QLabel* msg : {LBL_FwMsg0, LBL_FwMsg1}) {
    msg->setWordWrap(false);
    msg->setFont(SizedFont(base, 12, true));
    msg->setAlignment(Qt::AlignCenter);
  }
  LBL_FwMsg1->hide();

  CMB_Select = new QComboBox(this);
  CMB_Select->setGeometry(44, 312, 114, 21);
  CMB_Select->setEditable(false);
  connect(CMB_Select, &QComboBox::activated, this, [this](int) { CMB_SelectClick(); });

  TXT_Hw = MakeField(this, 122, 89, 121, 21);
  TXT_Sw = MakeField(this, 346, 89, 121, 21);
  TXT_Sw->setFont(SizedFont(base, 11, true));
  TXT_SNS = MakeField(this, 122, 120, 121, 21);

  StatusBar = new TStatusBarFrame(this);
  StatusBar->setGeometry(0, 358, 498, 19);
  Fill(StatusBar, LightGrey);
  m_Panel0 = new QLabel(StatusBar);
  m_Panel0->setGeometry(0, 0, 455, 19);
  m_Panel0->setContentsMargins(3, 0, 0, 0);
  m_Panel0->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_NoAccessHint = new QLabel(StatusBar);
  m_NoAccessHint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_NoAccessHint->setContentsMargins(0, 0, 3, 0);
  m_NoAccessHint->hide();

  Separator1 = new TSeparator(this);
  Separator1->setGeometry(28, 154, 439, 2);
  PBR = new QProgressBar(this);
  PBR->setGeometry(28, 259, 439, 12);
  PBR->setRange(0, 100);
  PBR->setValue(0);
  PBR->setTextVisible(false);
  PBR->setStyleSheet(
      QStringLiteral("QProgressBar { border: 1px solid rgb(160,160,160); background: rgb(240,240,240); }"
                     "QProgressBar::chunk { background: rgb(34,110,170); }"));
  PBR->hide();

  TXT_Battery = MakeField(this, 346, 120, 121, 21);

  Separator2 = new TSeparator(this);
  Separator2->setGeometry(28, 280, 439, 2);
  for (TSeparator* sep : {Separator1, Separator2}) {
    sep->SetFont(base);
    sep->SetLineStyle(lsSunken);
    sep->SetCaptionPos(6);
    sep->SetCaptionSpace(2);
    sep->SetSingleLineColor(Qt::black);
    sep->SetStandAlone(false);
    MarkDecorative(sep);
  }

  BTN_Upd = MakeColorButton(this, 198, 309);
  BTN_Upd->setEnabled(false);
  connect(BTN_Upd, &QPushButton::clicked, this, [this] { BTN_UpdClick(); });
  BTN_Close = MakeColorButton(this, 353, 309);
  connect(BTN_Close, &QPushButton::clicked, this, [this] { BTN_CloseClick(); });

  PNL_DevType = new QWidget(this);
  PNL_DevType->setGeometry(211, 58, 180, 21);
  Fill(PNL_DevType, LightGrey);
  RBN_Stationary = new QRadioButton(PNL_DevType);
  RBN_Stationary->setGeometry(7, 4, 75, 17);
  RBN_Stationary->setLayoutDirection(Qt::RightToLeft);
  connect(RBN_Stationary, &QRadioButton::clicked, this, [this] { RBN_StationaryClick(); });
  RBN_Mobile = new QRadioButton(PNL_DevType);
  RBN_Mobile->setGeometry(87, 4, 75, 17);
  connect(RBN_Mobile, &QRadioButton::clicked, this, [this] { RBN_MobileClick(); });
  PNL_DevType->hide();

  PNL_Lang = new QWidget(this);
  PNL_Lang->setGeometry(402, 56, 74, 25);
  Fill(PNL_Lang, LightGrey);
  SPB_ENG = MakeLangButton(PNL_Lang, 0, ":/images/flag_en.png", QStringLiteral("English"));
  SPB_DEU = MakeLangButton(PNL_Lang, 22, ":/images/flag_de.png", QStringLiteral("Deutsch"));
  SPB_FRA = MakeLangButton(PNL_Lang, 44, ":/images/flag_fr.png", QStringLiteral("Français"));
  // One of the three is down at a time; ApplyLanguage keeps it so. A QButtonGroup would do that too, but Qt then
  // lets Tab stop only at the button that is down (the others are reached with the arrow keys, which click
  // them), so a keyboard user could not tab to another language.
  // A click, Space and a screen reader's "toggle" (which toggles without clicking) all arrive as a toggle. Down:
  // the language is picked, unless it is the one shown (ApplyLanguage pressing it). Up while its language is
  // shown: the user pressed the shown language, which presses it again and sets every caption anew.
  const auto onToggled = [this](uint16_t lang, void (TFrmMain::*click)()) {
    return [this, lang, click](bool down) {
      if (down != (m_Ctx.LanguageId.load() == lang)) (this->*click)();
    };
  };
  connect(SPB_DEU, &QToolButton::toggled, this, onToggled(LangGerman, &TFrmMain::SPB_DEUClick));
  connect(SPB_ENG, &QToolButton::toggled, this, onToggled(LangEnglish, &TFrmMain::SPB_ENGClick));
  connect(SPB_FRA, &QToolButton::toggled, this, onToggled(LangFrench, &TFrmMain::SPB_FRAClick));
  // A language is named in its own words, whatever the window's language.
  SPB_ENG->setAccessibleName(QStringLiteral("English"));
  SPB_DEU->setAccessibleName(QStringLiteral("Deutsch"));
  SPB_FRA->setAccessibleName(QStringLiteral("Français"));

  // A field is named by the caption beside it; the buddy also relates the two for assistive technology.
  LBL_Hw->setBuddy(TXT_Hw);
  LBL_Sw->setBuddy(TXT_Sw);
  LBL_SNS->setBuddy(TXT_SNS);
  LBL_Battery->setBuddy(TXT_Battery);
  LBL_DevSel->setBuddy(CMB_Select);
  LBL_SN->setBuddy(CMB_Select);

  // Enter presses the focused button, as Space does (outside a dialog Qt leaves Enter to the default button,
  // which this window has none of). The buttons paint themselves, so nothing visible changes.
  BTN_Upd->setAutoDefault(true);
  BTN_Close->setAutoDefault(true);

  // Tab follows the layout, from the device selection, which has the focus first: the buttons beside it,
  // then from the top, the languages left to right and the fields row by row.
  QWidget* const order[] = {CMB_Select, BTN_Upd, BTN_Close, SPB_ENG, SPB_DEU, SPB_FRA,
                            TXT_Hw,     TXT_Sw,  TXT_SNS,   TXT_Battery};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void TFrmMain::ApplyAccessibleNames() {
  const uint16_t lang = m_Ctx.LanguageId.load();
  TXT_Hw->setAccessibleName(FieldName(CapL(4)));
  TXT_Sw->setAccessibleName(FieldName(CapL(5)));
  TXT_SNS->setAccessibleName(FieldName(CapL(6)));
  TXT_Battery->setAccessibleName(FieldName(CapL(7)));
  CMB_Select->setAccessibleName(CapL(8));
  PBR->setAccessibleName(Q(std::u16string(AccessibleText(lang, TAccessibleText::ProgressName))));
  const QString message = Q(std::u16string(AccessibleText(lang, TAccessibleText::MessageDescription)));
  LBL_FwMsg0->setAccessibleDescription(message);
  LBL_FwMsg1->setAccessibleDescription(message);
  const QString language = Q(std::u16string(AccessibleText(lang, TAccessibleText::LanguageDescription)));
  for (QToolButton* b : {SPB_ENG, SPB_DEU, SPB_FRA}) b->setAccessibleDescription(language);
}

// ---- Texts ----

QString TFrmMain::CapL(int Ix) const { return Q(quentaris::CapL(m_Ctx, Ix)); }

void TFrmMain::PanelText(const QString& s, int Panel) {
  // Panels 1 and 2 have no width; nothing shows them.
  if (Panel == 0) {
    m_Panel0->setText(s);
    PlaceNoAccessHint();
  }
}

void TFrmMain::ShowNoAccessHint(bool present) {
  if (present == m_NoAccessPresent) return;
  m_NoAccessPresent = present;
  PlaceNoAccessHint();
}

bool TFrmMain::NoAccessHintShown() const { return m_NoAccessHint->isVisibleTo(this); }

QString TFrmMain::NoAccessHintText() const { return m_NoAccessHint->text(); }

void TFrmMain::PlaceNoAccessHint() {
  if (!m_NoAccessPresent) {
    m_NoAccessHint->hide();
    return;
  }
  // The hint takes the room right of panel 0's text and never covers it; where that room is too short (the
  // calibration read-out), the hint is shortened.
  constexpr int Gap = 12;
  const QFontMetrics metrics(m_NoAccessHint->font());
  const int left = std::min(StatusBar->width(), 3 + QFontMetrics(m_Panel0->font()).horizontalAdvance(m_Panel0->text()) + Gap);
  const int room = StatusBar->width() - left;
  const QString full = Q(std::u16string(NoAccessHint(m_Ctx.LanguageId.load())));
  m_NoAccessHint->setText(metrics.elidedText(full, Qt::ElideRight, std::max(0, room - 3)));
  m_NoAccessHint->setToolTip(full);
  // The shown text may be cut short; a screen reader reads it whole.
  m_NoAccessHint->setAccessibleName(full);
  m_NoAccessHint->setGeometry(left, 0, room, StatusBar->height());
  m_NoAccessHint->show();
}

QString TFrmMain::PanelTextOf(int Panel) const { return Panel == 0 ? m_Panel0->text() : QString(); }

void TFrmMain::SetCaption(QLabel* label, const QString& text) {
  label->setText(text);
  // Auto-sized labels grow with their text, keeping their top-left corner, so no language is clipped.
  if (label != LBL_Title) label->adjustSize();
}

// ---- Start-up, shut-down, languages ----

void TFrmMain::FormCreate() {
  m_First = true;
  m_IsScan = false;
  m_IsIOutCalScan = false;
  DevLstUpd = true;
  DevLstIdx = -1;
  DevLst.clear();
  m_FwLoaded = false;

  PNL_DevType->hide();

  std::vector<std::u16string> list;
  if (m_Options.BuildStrings) {
    list = *m_Options.BuildStrings;
  } else {
    ReadBuildStrings(list);
  }
  IsMobile = !list.empty() && list[0] == u"M";
  UpdateBatteryVisibility();
  // A missing version entry leaves the update version empty (the message then keeps "V???").
  m_sVerUpdate = NormalizeVersion(list.size() > 1 ? std::u16string_view(list[1]) : std::u16string_view());

  ApplyLanguage();

  // The separators compute their lines on a size change; hidden widgets get that notice only when shown.
  const int w = Separator1->width();
  for (TSeparator* sep : {Separator1, Separator2}) {
    sep->resize(w - 1, sep->height());
    sep->resize(w, sep->height());
    sep->Resize();
  }

  m_Ctx.Link.ReportSwitch = false;

  if (m_Options.StartScanning) StartScan();
}

void TFrmMain::FormDestroy() {
  // Closing the queue first: a publication still due is refused, and a thread waiting in one is released.
  // Nobody waits for the thread here; the program does so before it destroys the context.
  m_Queue->Close();
  m_TrdScanIdent.SetOnTerminate({});
  m_TrdScanIdent.Terminate();
  m_TrdScanIdentRst.Terminate();
  DevLst.clear();
}

void TFrmMain::FormActivate() {
  if (m_First) m_First = false;
}

void TFrmMain::StartScan() {
  auto thread = TTrdScanIdent::Create(
      true, m_Ctx, m_Queue, [this](const std::vector<TDeviceData>& scan) { PublishScan(scan); },
      m_Options.ScanClock);
  thread->SetOnNoAccess([this](const std::vector<TLinkEntry>& noAccess) { ShowNoAccessHint(!noAccess.empty()); });
  thread->SetOnTerminate({});
  StartWorker(*thread);
  // The thread frees itself; the window keeps only the handle, and only of a thread that runs: program
  // exit waits for it.
  m_TrdScanIdent = thread->Handle();
  m_IsScan = true;
  PanelText(CapL(10), 0);
}

void TFrmMain::PublishScan(const std::vector<TDeviceData>& scan) {
  if (!ScanChanged(scan, DevLst, DevLstUpd)) return;
  RebuildDeviceList(scan);
}

void TFrmMain::AssumeScanning(bool on) { m_IsScan = on; }

void TFrmMain::ApplyLanguage() {
  const uint16_t lang = m_Ctx.LanguageId.load();
  // Qt's own texts (message-box buttons, context menus) follow the captions.
  SwitchQtTranslations(lang);
  SPB_DEU->setChecked(lang == LangGerman);
  SPB_FRA->setChecked(lang == LangFrench);
  SPB_ENG->setChecked(lang != LangGerman && lang != LangFrench);
  setWindowTitle(BuildWindowCaption());
  SetCaption(LBL_Title, windowTitle().trimmed());
  SetCaption(LBL_DevConnected, CapL(3));
  RBN_Stationary->setText(CapL(2));
  RBN_Mobile->setText(CapL(1));
  RBN_Stationary->setChecked(!IsMobile);
  RBN_Mobile->setChecked(IsMobile);
  SetCaption(LBL_Hw, CapL(4));
  SetCaption(LBL_Sw, CapL(5));
  SetCaption(LBL_SNS, CapL(6));
  SetCaption(LBL_Battery, CapL(7));
  UpdateBatteryVisibility();
  ShowFirmwareMessage();
  SetCaption(LBL_DevSel, CapL(8));
  SetCaption(LBL_SN, CapL(9));
  BTN_Upd->setText(CapL(20));
  BTN_Close->setText(CapL(50));
  if (m_IsScan) PanelText(CapL(10), 0);
  PlaceNoAccessHint();
  ApplyAccessibleNames();
}

void TFrmMain::SPB_DEUClick() {
  m_Ctx.LanguageId = LangGerman;
  ApplyLanguage();
}

void TFrmMain::SPB_ENGClick() {
  m_Ctx.LanguageId = LangEnglish;
  ApplyLanguage();
}

void TFrmMain::SPB_FRAClick() {
  m_Ctx.LanguageId = LangFrench;
  ApplyLanguage();
}

// ---- Device presentation ----

void TFrmMain::CMB_SelectClick() {
  const int32_t found = FindDeviceBySns(DevLst, CMB_Select->currentText().toStdU16String());
  if (found >= 0) {
    const TDeviceData& rec = DevLst[static_cast<std::size_t>(found)];
    TXT_Hw->setText(QString::fromStdString(rec.Hw));
    TXT_Sw->setText(Q(DisplayVersion(Widen(rec.Sw))));
    DevLstIdx = found;
    TXT_SNS->setText(QString::fromStdString(rec.SNS));
    ShowBattery(rec.Battery, false);
    BTN_Upd->setEnabled(rec.IsMobile == IsMobile && m_IsScan);
  } else {
    BTN_Upd->setEnabled(false);
    DevLstIdx = -1;
    TXT_Hw->clear();
    TXT_Sw->clear();
    TXT_SNS->clear();
    TXT_Battery->clear();
    UpdateBatteryVisibility();
  }
  ShowFirmwareMessage();
  ShowCalibrationInfo();
}

void TFrmMain::RebuildDeviceList(const std::vector<TDeviceData>& list) {
  DevLst = list;
  // QComboBox keeps no sorted order of its own: the items arrive in text order, with the one to select.
  const TSelectList select = BuildSelectList(DevLst, CMB_Select->currentText().toStdU16String());
  CMB_Select->clear();
  for (const std::u16string& item : select.Items) CMB_Select->addItem(Q(item));
  CMB_Select->setCurrentIndex(select.Selected);
  CMB_SelectClick();
  // A list that was empty when the window was last unlocked left the drop-down disabled; devices that
  // arrive later must be selectable.
  if (m_ControlsEnabled && CMB_Select->currentIndex() >= 0) CMB_Select->setEnabled(true);
}

void TFrmMain::ShowUpdateNotice() {
  LBL_FwMsg1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  LBL_FwMsg1->SetMessage(DisplayText(CapL(26)));
  // Some languages' notice is wider than the message label; cut off, it would hide the very instruction
  // the user must follow during the update. It may take the frame's inner width, and the logo, which it
  // would then cover, gives way until the firmware message returns.
  const int needed = LBL_FwMsg1->sizeHint().width();
  if (needed > kFwMsgWidth) {
    LBL_FwMsg1->resize(std::min(needed, kFwMsgWideWidth), LBL_FwMsg1->height());
    IMG_HLX->hide();
  }
  LBL_FwMsg0->hide();
  LBL_FwMsg1->show();
}

void TFrmMain::ShowFirmwareMessage() {
  LBL_FwMsg1->resize(kFwMsgWidth, LBL_FwMsg1->height());
  IMG_HLX->show();
  QString text;
  QColor color;
  TMessageLabel* label = LBL_FwMsg1;
  if (CMB_Select->count() == 0) {
    text = CapL(12);
    text.replace(QStringLiteral("%0%"), DeviceTitle());
    text.replace(QStringLiteral("%1%"), CapL(IsMobile ? 13 : 14));
    color = Red;
    label = IsMobile ? LBL_FwMsg1 : LBL_FwMsg0;
  } else if (DevLstIdx < 0 || static_cast<std::size_t>(DevLstIdx) >= DevLst.size()) {
    // Items without a bound record cannot come from a publication; show the plain update version.
    text = CapL(22);
    if (!m_sVerUpdate.empty()) text.replace(QStringLiteral("V???"), Q(DisplayVersion(m_sVerUpdate)));
    color = QApplication::palette().color(QPalette::WindowText);
  } else if (DevLst[static_cast<std::size_t>(DevLstIdx)].IsMobile != IsMobile) {
    text = CapL(15);
    text.replace(QStringLiteral("%"), DeviceTitle());
    color = Red;
  } else {
    text = CapL(22);
    if (!m_sVerUpdate.empty()) text.replace(QStringLiteral("V???"), Q(DisplayVersion(m_sVerUpdate)));
    const int32_t k = FirmwareStatusSlot();
    if (k != -1) {
      QString status = CapL(k);
      status.replace(QStringLiteral("%"), DeviceTitle());
      text += QStringLiteral("\r\r") + status;
    }
    color = QApplication::palette().color(QPalette::WindowText);
  }
  QLabel* other = label == LBL_FwMsg1 ? LBL_FwMsg0 : LBL_FwMsg1;
  label->SetMessage(DisplayText(text));
  label->setAlignment(Qt::AlignCenter);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  other->hide();
  label->show();
}

void TFrmMain::ShowBattery(uint8_t Value, bool Store) {
  if (Store && DevLstIdx != -1) DevLst[static_cast<std::size_t>(DevLstIdx)].Battery = Value;
  UpdateBatteryVisibility();
  TXT_Battery->setText(QStringLiteral("%1%").arg(Value));
}

void TFrmMain::UpdateBatteryVisibility() {
  const bool selectedMobile = !DevLst.empty() && DevLstIdx >= 0 &&
                              static_cast<std::size_t>(DevLstIdx) < DevLst.size() &&
                              DevLst[static_cast<std::size_t>(DevLstIdx)].IsMobile;
  const bool visible = selectedMobile || (DevLst.empty() && IsMobile);
  LBL_Battery->setVisible(visible);
  TXT_Battery->setVisible(visible);
}

QString TFrmMain::DeviceTitle() const { return CapL(0) + CapL(IsMobile ? 1 : 2); }

QString TFrmMain::UpdateTitle() const { return CapL(20) + QStringLiteral("  ") + DeviceTitle(); }

QString TFrmMain::BuildWindowCaption() const {
  return QStringLiteral(" ") + UpdateTitle() + QStringLiteral("  ") + Q(DisplayVersion(m_sVerUpdate));
}

int32_t TFrmMain::FirmwareStatusSlot() const {
  if (DevLstIdx == -1) return -1;
  const TDeviceData& device = DevLst[static_cast<std::size_t>(DevLstIdx)];
  const int32_t slot = FirmwareStatusSlotFor(device.Sw, m_sVerUpdate);
  // A half-updated device reports the carried version from its new main controller: like the command line, the
  // window shows it (and one the history cannot vouch for) as not up to date, and updates it the same way.
  if (slot == 23 && !HistoryVouchesFor(device)) return 25;
  return slot;
}

bool TFrmMain::HistoryVouchesFor(const TDeviceData& device) const {
  if (m_Options.HistoryStore.empty()) return true;
  const std::string key = device.SNS + '\n' + device.SN + '\n' + device.Sw;
  if (key == m_HistoryKey) return m_HistoryVouches;
  const THistoryWord word = HistoryWordIn(m_Options.HistoryStore, device.SNS, device.SN);
  if (!word.Readable) std::fprintf(stderr, "quentaris: %s: %s\n", device.SNS.c_str(), word.Unknown.c_str());
  m_HistoryKey = key;
  m_HistoryVouches = word.Readable && !word.Unfinished;
  return m_HistoryVouches;
}

void TFrmMain::ShowCalibrationInfo() {
  if (m_IsIOutCalScan && !DevLst.empty() && DevLstIdx != -1) {
    const TIOutCal& cal = DevLst[static_cast<std::size_t>(DevLstIdx)].IOutCal;
    // The values are signed 16-bit: 65535 (not read) shows as -1.
    PanelText(CapL(10) + QStringLiteral("       I1a: %1;   I1b: %2;   I2a: %3;   I2b: %4")
                             .arg(int{cal[0]})
                             .arg(int{cal[1]})
                             .arg(int{cal[2]})
                             .arg(int{cal[3]}),
              0);
  } else {
    PanelText(CapL(10), 0);
  }
}

void TFrmMain::FormKeyDown(int key, Qt::KeyboardModifiers shift) {
  if (key == Qt::Key_F11 && shift.testFlag(Qt::ControlModifier) && shift.testFlag(Qt::AltModifier)) {
    m_IsIOutCalScan = !m_IsIOutCalScan;
    ShowCalibrationInfo();
  }
}

void TFrmMain::EnableControls(bool Enable) {
  m_ControlsEnabled = Enable;
  SetWindowMenu(Enable);
  PNL_DevType->setEnabled(Enable);
  PNL_Lang->setEnabled(Enable);
  CMB_Select->setEnabled(Enable && CMB_Select->currentIndex() >= 0);
  BTN_Upd->setEnabled(Enable && m_IsScan && !DevLst.empty() && DevLstIdx != -1 &&
                      DevLst[static_cast<std::size_t>(DevLstIdx)].IsMobile == IsMobile);
  BTN_Close->setEnabled(Enable);
  if (Enable) {
    lower();
    raise();
  }
}

void TFrmMain::SetWindowMenu(bool full) {
  // The close button goes while the window is locked; there is no portable way to take away "Move".
  const Qt::WindowFlags flags = windowFlags();
  const Qt::WindowFlags wanted =
      full ? (flags | Qt::WindowCloseButtonHint) : (flags & ~Qt::WindowCloseButtonHint);
  if (wanted == flags) return;
  const bool wasVisible = isVisible();
  const QPoint at = pos();
  setWindowFlags(wanted);
  if (wasVisible) {
    move(at);
    show();
  }
}

void TFrmMain::RBN_StationaryClick() { UpdateBatteryVisibility(); }

void TFrmMain::RBN_MobileClick() { UpdateBatteryVisibility(); }

void TFrmMain::BTN_CloseClick() { close(); }

// ---- Reconnection watch ----

void TFrmMain::StartReconnectWatch(uint32_t WaitBeforeExecute) {
  FoundRst = false;
  FoundRstIdx = -1;
  m_FoundRstRec.reset();
  m_IsScanIdentRst = true;
  auto thread = TTrdScanIdentRst::Create(
      true, WaitBeforeExecute, m_Ctx, m_Queue,
      [this]() -> std::optional<TDeviceData> {
        if (DevLstIdx < 0 || static_cast<std::size_t>(DevLstIdx) >= DevLst.size()) return std::nullopt;
        return DevLst[static_cast<std::size_t>(DevLstIdx)];
      },
      [this, queue = m_Queue](const TDeviceData& found) {
        // Handed over in the window's thread: the watch may find the device after the window is gone, and
        // the closed queue then refuses the call instead of letting it write into a destroyed window.
        queue->Synchronize([this, &found] {
          // The index first: whoever sees FoundRst set must see where the device is. The record is read
          // only after the end handler has run, which the queue orders after this.
          m_FoundRstRec = found;
          FoundRstIdx = found.Idx;
          FoundRst = true;
        });
      },
      m_Options.WatchClock);
  thread->SetOnTerminate([this] { ReconnectWatchDone(); });
  try {
    StartWorker(*thread);
  } catch (...) {
    m_IsScanIdentRst = false;
    throw;
  }
  m_TrdScanIdentRst = thread->Handle();
}

void TFrmMain::ReconnectWatchDone() { m_IsScanIdentRst = false; }

void TFrmMain::WaitForReconnectWatch() {
  // The watch's target copy and its end handler arrive as queued calls; the loop sleeps in the event
  // dispatcher between them. The tick only bounds each sleep, so the flag is looked at now and then anyway.
  QTimer tick;
  tick.start(100);
  while (m_IsScanIdentRst) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// ---- Update ----

void TFrmMain::BTN_UpdClick() {
  // The device shown now is the one the user means; the update checks that it programs exactly that one.
  m_UpdChosen.reset();
  if (DevLstIdx >= 0 && static_cast<std::size_t>(DevLstIdx) < DevLst.size()) {
    m_UpdChosen = DevLst[static_cast<std::size_t>(DevLstIdx)];
  }
  if (m_TrdScanIdent) {
    m_TrdScanIdent.SetOnTerminate([this] { RunUpdate(); });
    m_TrdScanIdent.Terminate();
  } else {
    // No scanning thread was ever started (a window made without scanning): nothing to wait for.
    m_Queue->Post([this] { RunUpdate(); });
  }
  m_IsScan = false;
  EnableControls(false);
  PanelText(CapL(20), 0);
}

void TFrmMain::RunUpdate() {
  try {
    RunUpdateSteps();
  } catch (...) {
    FinishUpdate();
    throw;
  }
  FinishUpdate();
}

// The window's side of the update sequence: battery shown on the fresh reading, the watch run through the
// window's own reconnection-watch methods.
class TFrmMain::TWindowUpdateHost final : public IUpdateHost {
 public:
  explicit TWindowUpdateHost(TFrmMain& window) : m_Window(window) {}

  void Identified(const TDeviceData& rec, bool reportsBattery) override {
    if (reportsBattery) m_Window.ShowBattery(rec.Battery, false);
  }

  int32_t WatchForReturn(const TDeviceData& /*target*/, uint32_t waitMs, TDeviceData* found) override {
    // The watch looks for the selected record, which the sequence has just checked to be this very device.
    m_Window.StartReconnectWatch(waitMs);
    m_Window.WaitForReconnectWatch();
    if (!m_Window.FoundRst.load()) return -1;
    if (found != nullptr && m_Window.m_FoundRstRec) *found = *m_Window.m_FoundRstRec;
    return m_Window.FoundRstIdx.load();
  }

 private:
  TFrmMain& m_Window;
};

void TFrmMain::RunUpdateSteps() {
  const int32_t status = FirmwareStatusSlot();
  const QString title = windowTitle().trimmed();
  // Asked to end before or while the question was open: nothing is programmed.
  if (m_QuitRequested) return;
  if (!AskYesNo(CapL(30), title, status == 25 || status == -1) || m_QuitRequested) return;

  ShowUpdateNotice();
  DevLstUpd = true;
  // The bar already draws in the classic colours (its style sheet); only position and visibility change.
  PBR->setValue(0);
  PBR->show();

  TUpdateRequest request;
  request.Chosen = m_UpdChosen;
  if (DevLstIdx >= 0 && static_cast<std::size_t>(DevLstIdx) < DevLst.size()) {
    request.Selected = DevLst[static_cast<std::size_t>(DevLstIdx)];
  }
  request.BuildIsMobile = IsMobile;
  TWindowUpdateHost host(*this);
  const THistoryClock clock;
  THistoryAttempt attempt(m_Options.HistoryStore.empty() ? HistoryPath() : m_Options.HistoryStore);
  // The attempt is on record before the device is changed: a window killed or a PC losing power mid-update
  // still leaves the device known as unfinished.
  // Without that record the device is not touched (the sequence fails at its record step).
  request.BeforeFirstChange = [&](const TUpdateOutcome& sofar, std::string& why) {
    if (attempt.Start(MakeHistoryEntry("window", request, sofar, m_sVerUpdate, clock), why)) return true;
    // The command line reaches the simulated devices' store with --simulate.
    const bool simulated = !m_Options.HistoryStore.empty() && m_Options.HistoryStore == HistoryPath(true);
    const std::string program = simulated ? "quentaris-cli --simulate" : "quentaris-cli";
    if (const std::string advice = HistoryFaultAdvice(attempt.Fault(), program); !advice.empty()) {
      why += "; " + advice;
    }
    std::fprintf(stderr, "quentaris: update history not written, device not changed: %s\n", why.c_str());
    return false;
  };
  struct TRunning {
    TFrmMain& Window;
    explicit TRunning(TFrmMain& window) : Window(window) {
      Window.m_UpdateRunning = true;
      emit Window.UpdateRunningChanged(true);
    }
    ~TRunning() {
      Window.m_UpdateRunning = false;
      emit Window.UpdateRunningChanged(false);
    }
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;
  };
  std::optional<TRunning> running(std::in_place, *this);
  const TUpdateOutcome outcome = RunUpdateSequence(m_Ctx, host, request);
  running.reset();
  // Without its started record nothing was changed, and the store has just refused a write.
  if (outcome.FailedStep != TUpdateStep::Record) RecordUpdate(attempt, request, outcome, clock);
  m_HistoryKey.clear();

  if (m_QuitRequested) {
    std::fprintf(stderr, "quentaris: update %s\n",
                 outcome.Ok ? "successful" : ("failed: " + DescribeFailure(outcome)).c_str());
    return;
  }

  if (outcome.FailedStep == TUpdateStep::LowBattery) {
    ShowMessage(CapL(21), QMessageBox::Information, windowTitle());
    return;
  }
  if (outcome.FailedStep == TUpdateStep::Record) {
    // The store and its error are for whoever looks after the PC; they are shown as the program has them.
    ShowMessage(CapL(28) + QStringLiteral("\r\r") +
                    QString::fromStdU16String(std::u16string(NoticeText(m_Ctx.LanguageId, TNoticeText::HistoryNotWritten))) +
                    QStringLiteral("\r\r") + QString::fromStdString(outcome.RecordError),
                QMessageBox::Warning, title);
    return;
  }
  ShowMessage(CapL(outcome.Ok ? 29 : 28), outcome.Ok ? QMessageBox::Information : QMessageBox::Warning, title);
}

void TFrmMain::RecordUpdate(THistoryAttempt& attempt, const TUpdateRequest& request, const TUpdateOutcome& outcome,
                            const THistoryClock& clock) const {
  // The history is for support; a history that cannot be written never changes what the window does.
  std::string error;
  if (!attempt.Finish(MakeHistoryEntry("window", request, outcome, m_sVerUpdate, clock), error)) {
    std::fprintf(stderr, "quentaris: update history not written: %s\n", error.c_str());
  }
}

void TFrmMain::StartWorker(TWorkerThread& thread) {
  if (m_Options.StartWorker) {
    m_Options.StartWorker(thread);
  } else {
    thread.Start();
  }
}

void TFrmMain::FinishUpdate() {
  // Whatever fails here, the window must be unlocked at the end: a locked window refuses every close.
  try {
    m_Ctx.Link.UsbClose(false);
  } catch (...) {
  }
  try {
    StartScan();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quentaris: the device scan could not be restarted: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quentaris: the device scan could not be restarted\n");
  }
  // After StartScan: the Update button is enabled only while scanning.
  EnableControls(true);
  PBR->hide();
  ShowFirmwareMessage();
  // A quit request that waited for the update: once this handler has returned, the window closes.
  if (m_QuitRequested) QTimer::singleShot(0, this, [this] { close(); });
}

bool TFrmMain::RequestQuit() {
  m_QuitRequested = true;
  if (m_UpdateRunning) return false;
  if (m_ControlsEnabled) {
    close();
    return true;
  }
  // The update's question or its result is open, or the update is about to ask: the box goes, the update
  // ends without programming anything more, and FinishUpdate closes the window.
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  return true;
}

bool TFrmMain::AskYesNo(const QString& text, const QString& title, bool defaultYes) {
  QMessageBox box(QMessageBox::Question, title, DisplayText(text), QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
  // Only No stops the update.
  return box.exec() != QMessageBox::No;
}

void TFrmMain::ShowMessage(const QString& text, QMessageBox::Icon icon, const QString& title) {
  QMessageBox box(icon, title, DisplayText(text), QMessageBox::Ok, this);
  box.exec();
}

void TFrmMain::AppEvtsMessage() {
  raise();
  activateWindow();
}

// ---- Events ----

bool TFrmMain::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QWidget::event(event);
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    // An ignored key press travels up to the parents as the same event; it is seen once only.
    const bool propagated = event == m_KeyEvent && w == m_KeyNext;
    m_KeyEvent = event;
    m_KeyNext = w->parentWidget();
    if (!propagated && w->window() == this) {
      const auto* key = static_cast<QKeyEvent*>(event);
      FormKeyDown(key->key(), key->modifiers());
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  // While an update runs the window must stay; the refusal is final, nothing is kept for later.
  if (!m_ControlsEnabled) {
    event->ignore();
    return;
  }
  event->accept();
}

void TFrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!m_Centred && !event->spontaneous()) {
    m_Centred = true;
    if (const QScreen* scr = screen()) {
      const QRect area = scr->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  }
}

}  // namespace quentaris
