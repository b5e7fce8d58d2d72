// The application object: its title and the hook that keeps exceptions from leaving the event loop.
#pragma once

#include <QApplication>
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

  // How many exceptions the hook has swallowed (tests look at it).
  [[nodiscard]] int SwallowedCount() const { return m_Swallowed; }

 private:
  int m_Swallowed = 0;
};

}  // namespace quentaris
