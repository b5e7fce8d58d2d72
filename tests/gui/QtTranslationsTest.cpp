// Qt's own texts in the window's language: the question's buttons and the fields' context menu follow the
// language buttons.
#include <QAbstractButton>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "QtTranslations.h"
#include "UFrmMain.h"

using quentaris::TFrmMain;

namespace {

// The window with its message boxes in reach of the test.
class Window : public TFrmMain {
 public:
  using TFrmMain::AskYesNo;
  using TFrmMain::ShowMessage;
  using TFrmMain::TFrmMain;
};

// Reduces a label to its visible words, so "&Copy\tCtrl+C" becomes "Copy" and "&Yes" becomes
// "Yes".
QString Plain(QString text) {
  text = text.section(QLatin1Char('\t'), 0, 0);  // the shortcut a menu entry shows
  return text.remove(QLatin1Char('&'));
}

// Reads the buttons of the next message box the window shows, then answers it with its last button.
class BoxReader : public QObject {
 public:
  // Must exist before the box is opened. The call that shows the box blocks in an event loop of
  // its own, and this timer fires inside that loop.
  BoxReader() {
    connect(&m_Poll, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // No box is up yet; the timer keeps running and looks again.
      if (box == nullptr) return;
      // One reader serves one box, so Buttons holds the labels of a single box.
      m_Poll.stop();
      for (QAbstractButton* b : box->buttons()) Buttons << Plain(b->text());
      // The click ends the box's event loop; without it the call that opened the box would not
      // return.
      box->buttons().constLast()->click();
    });
    // An interval of 0 fires whenever the event loop has nothing else to do.
    m_Poll.start(0);
  }
  QStringList Buttons;

 private:
  QTimer m_Poll;
};

// By the time AskYesNo returns, the reader has collected the labels and answered the box. The
// answer itself is not of interest here.
QStringList QuestionButtons(Window& w) {
  BoxReader reader;
  w.AskYesNo(w.CapL(30), w.windowTitle(), true);
  return reader.Buttons;
}

QStringList MessageButtons(Window& w) {
  BoxReader reader;
  w.ShowMessage(w.CapL(29), QMessageBox::Information, w.windowTitle());
  return reader.Buttons;
}

QStringList ContextMenu(QLineEdit* field) {
  // Qt hands ownership of this menu to the caller.
  std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
  QStringList texts;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) texts << Plain(a->text());
  }
  return texts;
}

}  // namespace

class QtTranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();
  void followLanguageButtons_data();
  void followLanguageButtons();
  void startLanguageAppliesAtOnce();
  void missingTranslationsLeaveEnglish();
};

// Translations are installed for the whole application, so without this reset one test's language
// would show up in the next.
void QtTranslationsTest::cleanup() { quentaris::SwitchQtTranslations(quentaris::LangEnglish); }

void QtTranslationsTest::followLanguageButtons_data() {
  QTest::addColumn<QString>("button");  // pressed after the window started in another language
  QTest::addColumn<int>("startLang");
  QTest::addColumn<QStringList>("question");
  QTest::addColumn<QString>("copy");
  QTest::addColumn<QString>("selectAll");
  QTest::newRow("German") << "DEU" << 1033 << QStringList{QStringLiteral("Ja"), QStringLiteral("Nein")}
                          << "Kopieren"
                          << "Alles auswählen";
  QTest::newRow("French") << "FRA" << 1031 << QStringList{QStringLiteral("Oui"), QStringLiteral("Non")}
                          << "Copier"
                          << "Tout sélectionner";
  // English is the text built into Qt, so the rows that return to it check that the earlier
  // translation is really taken out.
  QTest::newRow("English after German")
      << "ENG" << 1031 << QStringList{QStringLiteral("Yes"), QStringLiteral("No")} << "Copy"
      << "Select All";
  QTest::newRow("English after French")
      << "ENG" << 1036 << QStringList{QStringLiteral("Yes"), QStringLiteral("No")} << "Copy"
      << "Select All";
  QTest::newRow("French after German")
      << "FRA" << 1031 << QStringList{QStringLiteral("Oui"), QStringLiteral("Non")} << "Copier"
      << "Tout sélectionner";
}

void QtTranslationsTest::followLanguageButtons() {
  QFETCH(QString, button);
  QFETCH(int, startLang);
  QFETCH(QStringList, question);
  QFETCH(QString, copy);
  QFETCH(QString, selectAll);
  quentaris::TContext ctx;
  ctx.LanguageId = static_cast<uint16_t>(startLang);
  quentaris::TFrmMainOptions options;
  // No link is set in ctx, and these tests need no devices.
  options.StartScanning = false;
  options.BuildStrings = std::vector<std::u16string>{u"M", u"V2.81"};
  Window w(ctx, options);
  w.show();
  QToolButton* press = button == QLatin1String("DEU")   ? w.SPB_DEU
                       : button == QLatin1String("FRA") ? w.SPB_FRA
                                                        : w.SPB_ENG;
  // click() runs the handler before it returns, so the box and menu below are created after the
  // language change.
  press->click();

  QStringList buttons = QuestionButtons(w);
  // The order of buttons in a message box depends on the platform's style, so both lists are
  // sorted before they are compared.
  buttons.sort();
  QStringList expected = question;
  expected.sort();
  QCOMPARE(buttons, expected);
  // "OK" reads the same in the three languages, so one expectation serves every row.
  QCOMPARE(MessageButtons(w), QStringList{QStringLiteral("OK")});
  // The menu is built anew here and takes its texts from the translation installed at this moment.
  const QStringList menu = ContextMenu(w.TXT_Hw);
  QVERIFY2(menu.contains(copy), qPrintable(menu.join(QLatin1Char('|'))));
  QVERIFY2(menu.contains(selectAll), qPrintable(menu.join(QLatin1Char('|'))));
}

// Covers the constructor's path: no button is clicked, so the German labels have to come from
// LanguageId alone.
void QtTranslationsTest::startLanguageAppliesAtOnce() {
  // A window that starts in German has German buttons before any language button is pressed.
  quentaris::TContext ctx;
  ctx.LanguageId = quentaris::LangGerman;
  quentaris::TFrmMainOptions options;
  options.StartScanning = false;
  options.BuildStrings = std::vector<std::u16string>{u"M", u"V2.81"};
  Window w(ctx, options);
  w.show();
  QStringList buttons = QuestionButtons(w);
  buttons.sort();
  QCOMPARE(buttons, QStringList({QStringLiteral("Ja"), QStringLiteral("Nein")}));
}

void QtTranslationsTest::missingTranslationsLeaveEnglish() {
  QTemporaryDir empty;
  QVERIFY(empty.isValid());
  // The folder holds no translation files, so the switch has to report false.
  QVERIFY(!quentaris::SwitchQtTranslations(quentaris::LangGerman, empty.path()));
  QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(Plain(box.button(QMessageBox::Yes)->text()), QStringLiteral("Yes"));
  // The package's folder loads; a failed switch does not keep a translation from before either.
  QVERIFY(quentaris::SwitchQtTranslations(quentaris::LangFrench));
  // French is active at this point. The failed switch to German must remove it as well, otherwise
  // the button below would read "Oui".
  QVERIFY(!quentaris::SwitchQtTranslations(quentaris::LangGerman, empty.path()));
  QMessageBox after(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(Plain(after.button(QMessageBox::Yes)->text()), QStringLiteral("Yes"));
}

int main(int argc, char** argv) {
  // Widgets need a QApplication, which has to be created before the first of them.
  QApplication app(argc, argv);
  QtTranslationsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "QtTranslationsTest.moc"
