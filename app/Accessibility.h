// What the window tells assistive technology beyond Qt's defaults: the window's role, decorative parts left out,
// the message area as a notification that is announced when it changes, the status bar's role.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace quentaris {

// Qt asks its factories for a widget's accessible interface the first time anything looks at the widget,
// then keeps it; install before the first widget is made. Safe to call more than once.
void InstallAccessibleFactory();

// Left out of the window's accessible children: shapes, separator lines and the logo show nothing a user
// needs to hear, and a screen reader would otherwise stop at each of them.
void MarkDecorative(QWidget* widget);
[[nodiscard]] bool IsDecorative(const QWidget* widget);

// A message label whose text a screen reader speaks without the user looking for it: it has the notification
// role, and a changed text while it is shown is told as the notification appearing again (what a screen
// reader speaks at once). Shown later, Qt's own show event tells it.
class TMessageLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TMessageLabel(QWidget* parent = nullptr) : QLabel(parent) {}

  void SetMessage(const QString& text);
};

// The status bar: a frame with the status bar's role, so a screen reader's "read the status bar" finds it.
class TStatusBarFrame : public QFrame {
  Q_OBJECT

 public:
  explicit TStatusBarFrame(QWidget* parent = nullptr) : QFrame(parent) {}
};

// The accessible name of a field from the caption of its label: "Serial number:" -> "Serial number",
// "Matériel :" -> "Matériel".
[[nodiscard]] QString FieldName(const QString& caption);

}  // namespace quentaris
