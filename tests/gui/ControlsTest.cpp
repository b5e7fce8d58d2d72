// Separator geometry, mask and lines; the colour button's face and its hover rule.
#include <QEnterEvent>
#include <QImage>
#include <QtTest>

#include "ColorButton.h"
#include "Separator.h"

using quentaris::TColorButton;
using quentaris::TLineStyle;
using quentaris::TSeparator;

namespace {

const QColor Grey(0x80, 0x80, 0x80);
const QColor White(0xFF, 0xFF, 0xFF);

QFont Font11() {
  QFont f = QApplication::font();
  f.setPixelSize(11);
  return f;
}

QColor At(const QImage& img, int x, int y) { return img.pixelColor(x, y).toRgb(); }

}  // namespace

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  void separatorGeometry_data();
  void separatorGeometry();
  void separatorLines_data();
  void separatorLines();
  void separatorCaptionedRegion();
  void separatorWithoutParentKeepsGeometry();
  void colorButtonHover();
  void colorButtonFace_data();
  void colorButtonFace();
};

void ControlsTest::separatorGeometry_data() {
  QTest::addColumn<int>("style");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<int>("height");
  QTest::addColumn<int>("lineT");
  QTest::addColumn<int>("lineB");
  QTest::newRow("sunken plain") << int(quentaris::lsSunken) << QString() << 2 << 0 << 1;
  QTest::newRow("raised plain") << int(quentaris::lsRaised) << QString() << 2 << 0 << 1;
  QTest::newRow("single plain") << int(quentaris::lsSingle) << QString() << 1 << 0 << 0;
  // 11 px is 8 points at 96 dpi: the lower line at 8 / 2, the upper one above it.
  QTest::newRow("sunken captioned") << int(quentaris::lsSunken) << QStringLiteral("Info") << 11 << 3 << 4;
  QTest::newRow("single captioned") << int(quentaris::lsSingle) << QStringLiteral("Info") << 11 << 3 << 4;
}

void ControlsTest::separatorGeometry() {
  QFETCH(int, style);
  QFETCH(QString, caption);
  QFETCH(int, height);
  QFETCH(int, lineT);
  QFETCH(int, lineB);
  QWidget parent;
  parent.resize(300, 60);
  auto* sep = new TSeparator(&parent);
  sep->setGeometry(10, 10, 200, 20);
  sep->SetFont(Font11());
  sep->SetLineStyle(static_cast<TLineStyle>(style));
  sep->SetCaption(caption);
  QCOMPARE(sep->height(), height);
  QCOMPARE(sep->LineT(), lineT);
  QCOMPARE(sep->LineB(), lineB);
  if (caption.isEmpty()) {
    // One band over the full width, from the row above the upper line to the lower line.
    QCOMPARE(sep->Rgn(), QRegion(QRect(0, lineT - 1, 200, lineB - lineT + 2)));
  }
}

void ControlsTest::separatorLines_data() {
  QTest::addColumn<int>("style");
  QTest::addColumn<bool>("standAlone");
  QTest::addColumn<QColor>("upper");    // colour of row LineT over its whole run
  QTest::addColumn<QColor>("lower");    // colour of row LineB inside its run
  QTest::addColumn<int>("lowerFirst");  // first x of the lower line
  QTest::addColumn<int>("lowerLast");   // last x of the lower line
  QTest::newRow("sunken") << int(quentaris::lsSunken) << false << Grey << White << 0 << 99;
  QTest::newRow("sunken stand-alone") << int(quentaris::lsSunken) << true << Grey << White << 1 << 98;
  QTest::newRow("raised") << int(quentaris::lsRaised) << false << White << Grey << 0 << 99;
  QTest::newRow("single") << int(quentaris::lsSingle) << false << QColor(Qt::red) << QColor(Qt::red) << 0
                          << 99;
}

void ControlsTest::separatorLines() {
  QFETCH(int, style);
  QFETCH(bool, standAlone);
  QFETCH(QColor, upper);
  QFETCH(QColor, lower);
  QFETCH(int, lowerFirst);
  QFETCH(int, lowerLast);
  QWidget parent;
  auto* sep = new TSeparator(&parent);
  sep->setGeometry(0, 0, 100, 2);
  sep->SetSingleLineColor(Qt::red);
  sep->SetLineStyle(static_cast<TLineStyle>(style));
  sep->SetStandAlone(standAlone);
  const QImage img = sep->grab().toImage();
  QCOMPARE(img.height(), sep->height());
  for (int x : {0, 50, 99}) QCOMPARE(At(img, x, sep->LineT()), upper);
  QCOMPARE(At(img, lowerFirst, sep->LineB()), lower);
  QCOMPARE(At(img, lowerLast, sep->LineB()), lower);
  if (lowerFirst > 0) QVERIFY(At(img, lowerFirst - 1, sep->LineB()) != lower);
  if (lowerLast < 99) QVERIFY(At(img, lowerLast + 1, sep->LineB()) != lower);
}

void ControlsTest::separatorCaptionedRegion() {
  QWidget parent;
  auto* sep = new TSeparator(&parent);
  sep->setGeometry(0, 0, 200, 20);
  sep->SetFont(Font11());
  sep->SetCaption(QStringLiteral("Info"));
  const int tw = QFontMetrics(sep->font()).horizontalAdvance(QStringLiteral("Info"));
  const int pos = sep->CaptionPos();
  const int space = sep->CaptionSpace();
  const QRegion rgn = sep->Rgn();
  QCOMPARE(pos, 6);
  QCOMPARE(space, 2);
  // Left line part, the gap, the caption cell, the gap, the right line part.
  QVERIFY(rgn.contains(QPoint(pos - 1, sep->LineB())));
  QVERIFY(!rgn.contains(QPoint(pos, sep->LineB())));
  QVERIFY(!rgn.contains(QPoint(pos + space - 1, 0)));
  QVERIFY(rgn.contains(QPoint(pos + space, 0)));
  QVERIFY(rgn.contains(QPoint(pos + space + tw - 1, sep->height() - 1)));
  QVERIFY(!rgn.contains(QPoint(pos + space + tw, 0)));
  QVERIFY(!rgn.contains(QPoint(pos + 2 * space + tw - 1, sep->LineB())));
  QVERIFY(rgn.contains(QPoint(pos + 2 * space + tw, sep->LineB())));
  QVERIFY(rgn.contains(QPoint(199, sep->LineT())));
  // Above and below the lines the parent shows through.
  QVERIFY(!rgn.contains(QPoint(100, 0)));
  QVERIFY(!rgn.contains(QPoint(100, sep->LineB() + 1)));
  QCOMPARE(sep->mask(), rgn);
}

void ControlsTest::separatorWithoutParentKeepsGeometry() {
  QWidget parent;  // outlives the separator once it adopts it
  TSeparator sep;
  sep.resize(100, 20);
  sep.SetLineStyle(quentaris::lsSingle);
  sep.SetCaption(QStringLiteral("x"));
  QCOMPARE(sep.LineStyle(), quentaris::lsSingle);
  QCOMPARE(sep.Caption(), QStringLiteral("x"));
  QCOMPARE(sep.height(), 20);
  QVERIFY(sep.Rgn().isEmpty());
  // Once it has a parent, the next size change computes everything.
  sep.setParent(&parent);
  sep.resize(120, 20);
  sep.Resize();
  QCOMPARE(sep.height(), QFontInfo(sep.font()).pixelSize());
  QVERIFY(!sep.Rgn().isEmpty());
}

void ControlsTest::colorButtonHover() {
  TColorButton button;
  button.resize(114, 23);
  const QColor blue(34, 110, 170);
  button.SetBackColor(blue);
  button.SetHoverColor(blue);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);

  // Hover colour equal to the face: nothing changes.
  QApplication::sendEvent(&button, &enter);
  QCOMPARE(button.BackColor(), blue);
  QApplication::sendEvent(&button, &leave);
  QCOMPARE(button.BackColor(), blue);

  // A colour set while hovering is lost on leave: the one from before the mouse came returns.
  button.SetHoverColor(Qt::red);
  QApplication::sendEvent(&button, &enter);
  QCOMPARE(button.BackColor(), QColor(Qt::red));
  QCOMPARE(button.grab().toImage().pixelColor(20, 11).toRgb(), QColor(Qt::red));
  button.SetBackColor(Qt::green);
  QApplication::sendEvent(&button, &leave);
  QCOMPARE(button.BackColor(), blue);
  QCOMPARE(button.grab().toImage().pixelColor(20, 11).toRgb(), blue);
}

void ControlsTest::colorButtonFace_data() {
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<bool>("down");
  QTest::newRow("enabled") << true << false;
  QTest::newRow("disabled") << false << false;
  QTest::newRow("pressed") << true << true;
}

void ControlsTest::colorButtonFace() {
  QFETCH(bool, enabled);
  QFETCH(bool, down);
  TColorButton button;
  button.resize(114, 23);
  button.SetBackColor(QColor(34, 110, 170));
  button.SetForeColor(Qt::white);
  button.setEnabled(enabled);
  button.setDown(down);
  const QImage img = button.grab().toImage();
  // The face keeps BackColor in every state; the frame around it does not.
  QCOMPARE(img.pixelColor(5, 5).toRgb(), QColor(34, 110, 170));
  QVERIFY(img.pixelColor(0, 0).toRgb() != QColor(34, 110, 170));
  if (down) {
    // Pressed: a one-pixel shadow frame, the face shifted one pixel right and down.
    QCOMPARE(img.pixelColor(1, 1).toRgb(),
             button.palette().color(QPalette::Active, QPalette::Button).toRgb());
    QCOMPARE(img.pixelColor(2, 2).toRgb(), QColor(34, 110, 170));
  }
}

QTEST_MAIN(ControlsTest)
#include "ControlsTest.moc"
