// The window's icon and desktop name: the same pictures and menu entry the package installs.
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QWidget>
#include <QtTest>

#include "AppEvts.h"

class AppIconTest : public QObject {
  Q_OBJECT

 private slots:
  void iconIsThePackagedPicture_data();
  void iconIsThePackagedPicture();
  void desktopNameIsThePackagedEntry();
};

void AppIconTest::iconIsThePackagedPicture_data() {
  QTest::addColumn<int>("size");
  for (const int size : {16, 24, 32, 48, 64, 128, 256})
    QTest::newRow(qPrintable(QString::number(size))) << size;
}

// Every size the applications menu has is in the window's icon, pixel for pixel (a redrawn icon that was
// not put into the program's resources, or a resource of the wrong size, shows here).
void AppIconTest::iconIsThePackagedPicture() {
  QFETCH(int, size);
  // The icon comes once a window has painted.
  auto* app = static_cast<quentaris::TQuentarisApp*>(QCoreApplication::instance());
  if (QApplication::windowIcon().isNull()) {
    QWidget window;
    app->SetWindowIconAfterFirstPaint(window);
    window.show();
    QTRY_VERIFY(!QApplication::windowIcon().isNull());
    QCOMPARE(window.windowIcon().availableSizes(), QApplication::windowIcon().availableSizes());
  }
  const QIcon icon = QApplication::windowIcon();
  QVERIFY(icon.availableSizes().contains(QSize(size, size)));
  const QString file =
      QStringLiteral(QUENTARIS_ICON_DIR "/%1x%1/apps/%2.png").arg(size).arg(QApplication::desktopFileName());
  // Pixmaps keep premultiplied alpha; compared in that form, the edge pixels meet without rounding.
  const QImage packaged = QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QVERIFY2(!packaged.isNull(), qPrintable(file));
  const QImage shown = icon.pixmap(QSize(size, size)).toImage().convertToFormat(packaged.format());
  QCOMPARE(shown.size(), packaged.size());
  QVERIFY(shown == packaged);
}

// Wayland matches the window to the menu entry by this name; the entry must exist and name the same icon.
void AppIconTest::desktopNameIsThePackagedEntry() {
  const QString name = QApplication::desktopFileName();
  QFile entry(QStringLiteral(QUENTARIS_DESKTOP_DIR "/%1.desktop").arg(name));
  QVERIFY2(entry.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(entry.fileName()));
  const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
  QVERIFY(lines.contains(QStringLiteral("Icon=%1").arg(name)));
}

int main(int argc, char** argv) {
  quentaris::TQuentarisApp app(argc, argv);
  AppIconTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "AppIconTest.moc"
