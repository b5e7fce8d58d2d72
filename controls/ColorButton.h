// TColorButton: a push button that paints its own face and caption in chosen colours, with a hover colour.
#pragma once

#include <QColor>
#include <QPushButton>

namespace quentaris {

class TColorButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TColorButton(QWidget* parent = nullptr);

  [[nodiscard]] QColor BackColor() const { return FBackColor; }
  void SetBackColor(const QColor& color);
  [[nodiscard]] QColor ForeColor() const { return FForeColor; }
  void SetForeColor(const QColor& color);
  [[nodiscard]] QColor HoverColor() const { return FHoverColor; }
  void SetHoverColor(const QColor& color);

  // True while the button is the one Enter would press: the default button, or the focused one.
  [[nodiscard]] bool IsFocused() const { return isDefault() || hasFocus(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void PaintFace(QPainter& p, const QRect& rect);

  QColor FBackBeforeHoverColor;
  QColor FBackColor;
  QColor FForeColor;
  QColor FHoverColor;
};

}  // namespace quentaris
