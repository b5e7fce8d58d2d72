// The start-up benchmark's yardstick: the least a Qt Widgets window needs to appear, at the program's size.
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setFixedSize(498, 377);
  window.setWindowTitle(QStringLiteral("QUENTARIS start-up yardstick"));
  // With --text the window shows one line, as any window that says something must: the fonts are then set up
  // before its first paint, as the program's are.
  if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
    auto* label = new QLabel(QStringLiteral("Connected device"), &window);
    label->move(28, 60);
  }
  window.show();
  return QApplication::exec();
}
