// Application title and the silent exception hook.
#include "AppEvts.h"

#include <QEvent>
#include <QIcon>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <exception>

namespace quentaris {

const char* const AppTitle = "QUENTARIS TQ UPDATE";

bool AppEvtsException(const std::string& what) {
  std::string upper = what;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find("FT_") != std::string::npos;
}

TQuentarisApp::TQuentarisApp(int& argc, char** argv) : QApplication(argc, argv) {
  // The display name would be appended to every window caption; the name is the title without that.
  setApplicationName(QString::fromLatin1(AppTitle));
  // Wayland compositors find the menu entry, and so the icon, of a window by this name.
  setDesktopFileName(QStringLiteral("org.example.quentaris.TqUpdate"));
}

QIcon TQuentarisApp::ApplicationIcon() {
  // The picture of the applications menu, at every drawn size, so a small title bar gets a sharp one.
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/org.example.quentaris.TqUpdate.png").arg(size));
  }
  return icon;
}

namespace {

// Waits for the window's first paint; the zero timer it posts then runs once that paint has reached the
// screen (a zero timer posted before the paint would run before it, between the map and the paint).
class TFirstPaintWatch final : public QObject {
 public:
  explicit TFirstPaintWatch(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_Seen) {
      m_Seen = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        QApplication::setWindowIcon(TQuentarisApp::ApplicationIcon());
        deleteLater();
      });
    }
    return false;
  }

 private:
  bool m_Seen = false;
};

}  // namespace

void TQuentarisApp::SetWindowIconAfterFirstPaint(QWidget& window) { new TFirstPaintWatch(window); }

bool TQuentarisApp::notify(QObject* receiver, QEvent* event) {
  // Qt cannot carry an exception through its event loop; here it ends, silently, and the loop goes on.
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ++m_Swallowed;
    AppEvtsException(e.what());
  } catch (...) {
    ++m_Swallowed;
    AppEvtsException({});
  }
  return false;
}

}  // namespace quentaris
