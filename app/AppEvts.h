// The application object: its title and the hook that keeps exceptions from leaving the event loop.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <string>

namespace quentaris {

// "QUENTARIS TQ UPDATE": the application's own title.
extern const char* const AppTitle;

// What the hook does with an exception that reached the event loop: nothing visible. The result says
// whether its dispatch to further listeners is cancelled (the message names a driver status, "FT_").
bool AppEvtsException(const std::string& what);

class TQuentarisApp : public QApplication {
 public:
  TQuentarisApp(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // The application's icon (the applications menu's picture at every size) is given once the window has
  // painted for the first time: turning seven pictures into the window's icon property takes about as long
  // as building the whole window, and nothing on the screen waits for it.
  void SetWindowIconAfterFirstPaint(QWidget& window);
  [[nodiscard]] static QIcon ApplicationIcon();

  // How many exceptions the hook has swallowed (tests look at it).
  [[nodiscard]] int SwallowedCount() const { return m_Swallowed; }

 private:
  int m_Swallowed = 0;
};

}  // namespace quentaris
