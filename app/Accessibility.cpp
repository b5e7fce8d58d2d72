// Accessible interfaces of the window, the message area and the status bar, and the factory that hands them to Qt.
#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QAbstractItemView>
#include <QList>

#include "UFrmMain.h"

namespace quentaris {

namespace {

constexpr const char* kDecorativeProperty = "quentarisDecorative";

// The main window is a plain widget, which Qt presents as a filler; a screen reader expects a frame (it
// announces the title when the window is activated) and finds its controls as the frame's children.
class TWindowAccessible final : public QAccessibleWidget {
 public:
  explicit TWindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}

  [[nodiscard]] int childCount() const override { return static_cast<int>(Children().size()); }

  [[nodiscard]] QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> children = Children();
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }

  [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr) return -1;
    auto* widget = qobject_cast<QWidget*>(child->object());
    return widget == nullptr ? -1 : static_cast<int>(Children().indexOf(widget));
  }

 private:
  // As Qt lists a widget's accessible children (its child widgets that are no windows of their own, in
  // creation order), less the decorative ones.
  [[nodiscard]] QList<QWidget*> Children() const {
    QList<QWidget*> children;
    for (QObject* object : widget()->children()) {
      auto* child = qobject_cast<QWidget*>(object);
      if (child != nullptr && !child->isWindow() && !IsDecorative(child)) children.append(child);
    }
    return children;
  }
};

// A label whose name is its text, spoken as a notification.
class TMessageAccessible final : public QAccessibleWidget {
 public:
  explicit TMessageAccessible(TMessageLabel* label) : QAccessibleWidget(label, QAccessible::Notification) {}

  [[nodiscard]] QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      return static_cast<const QLabel*>(widget())->text();
    }
    return QAccessibleWidget::text(t);
  }
};

// A drop-down list that is not editable, called by the name it was given. Qt on Linux calls every combo box by
// its current text and leaves its meaning to the label relation; an explicit name (as other toolkits give it)
// lets every client tell what the list selects, also one that does not follow relations. The current text
// stays its value, and its list its only child, as Qt has them.
class TComboAccessible final : public QAccessibleWidget {
 public:
  explicit TComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

  [[nodiscard]] int childCount() const override { return 1; }

  [[nodiscard]] QAccessibleInterface* child(int index) const override {
    return index == 0 ? QAccessible::queryAccessibleInterface(Combo()->view()) : nullptr;
  }

  [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && child->object() == Combo()->view() ? 0 : -1;
  }

  [[nodiscard]] QAccessibleInterface* childAt(int /*x*/, int /*y*/) const override { return nullptr; }

  [[nodiscard]] QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Combo()->currentText();
    if (t == QAccessible::Name && Combo()->accessibleName().isEmpty()) return Combo()->currentText();
    return QAccessibleWidget::text(t);
  }

  [[nodiscard]] QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = Combo()->view()->isVisible();
    return s;
  }

  [[nodiscard]] QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }

  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) return;
    if (Combo()->view()->isVisible()) {
      Combo()->hidePopup();
    } else {
      Combo()->showPopup();
    }
  }

  [[nodiscard]] QStringList keyBindingsForAction(const QString& /*action*/) const override { return {}; }

 private:
  [[nodiscard]] QComboBox* Combo() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* WindowFactory(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (className == QLatin1String(TFrmMain::staticMetaObject.className())) return new TWindowAccessible(widget);
  if (className == QLatin1String(TMessageLabel::staticMetaObject.className())) {
    return new TMessageAccessible(static_cast<TMessageLabel*>(widget));
  }
  if (className == QLatin1String(QComboBox::staticMetaObject.className())) {
    auto* combo = static_cast<QComboBox*>(widget);
    return combo->isEditable() ? nullptr : new TComboAccessible(combo);
  }
  if (className == QLatin1String(TStatusBarFrame::staticMetaObject.className())) {
    return new QAccessibleWidget(widget, QAccessible::StatusBar);
  }
  return nullptr;
}

}  // namespace

void InstallAccessibleFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(WindowFactory);
    return true;
  }();
  (void)installed;
}

void MarkDecorative(QWidget* widget) { widget->setProperty(kDecorativeProperty, true); }

bool IsDecorative(const QWidget* widget) { return widget->property(kDecorativeProperty).toBool(); }

void TMessageLabel::SetMessage(const QString& text) {
  if (text == this->text()) return;
  setText(text);
  // A hidden label is told when it is shown (Qt sends that event itself); a shown one changes in place, which
  // a screen reader does not speak unless the change is told as the notification appearing.
  if (isVisible() && QAccessible::isActive()) {
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
  }
}

QString FieldName(const QString& caption) {
  QString name = caption.trimmed();
  if (name.endsWith(QLatin1Char(':'))) name.chop(1);
  return name.trimmed();
}

}  // namespace quentaris
