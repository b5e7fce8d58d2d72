// Painting and hover handling of the colour button.
#include "ColorButton.h"

#include <qdrawutil.h>
#include <QEnterEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace quentaris {

// Paints a push button in its own face, text and hover colours, which start out from the palette.
// FBackColor is the colour on show: entering saves it and puts the hover colour in its place, and
// leaving brings the saved one back. Setters and events only ask for a repaint through update();
// the drawing itself happens in PaintFace, which works inwards from outline to frame, face,
// caption and focus rectangle.
TColorButton::TColorButton(QWidget* parent) : QPushButton(parent) {
  const QPalette pal = palette();
  FBackColor = pal.color(QPalette::Button);
  FForeColor = pal.color(QPalette::ButtonText);
  FHoverColor = pal.color(QPalette::Button);
  FBackBeforeHoverColor = FBackColor;
}

void TColorButton::SetBackColor(const QColor& color) {
  if (color == FBackColor) return;
  FBackColor = color;
  update();
}

void TColorButton::SetForeColor(const QColor& color) {
  if (color == FForeColor) return;
  FForeColor = color;
  update();
}

void TColorButton::SetHoverColor(const QColor& color) {
  if (color == FHoverColor) return;
  // While the mouse is over the button the face keeps its present colour; the new hover colour
  // shows from the next enterEvent.
  FHoverColor = color;
  update();
}

void TColorButton::enterEvent(QEnterEvent* event) {
  // Must come before the next line, or the hover colour itself would be saved and leaving would
  // restore nothing.
  FBackBeforeHoverColor = FBackColor;
  FBackColor = FHoverColor;
  update();
  QPushButton::enterEvent(event);
}

void TColorButton::leaveEvent(QEvent* event) {
  // A colour set while hovering gives way to the one from before the mouse came.
  FBackColor = FBackBeforeHoverColor;
  update();
  QPushButton::leaveEvent(event);
}

void TColorButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) update();
}

void TColorButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  PaintFace(p, rect());
}

void TColorButton::PaintFace(QPainter& p, const QRect& rect) {
  const QPalette pal = palette();
  const bool down = isDown();
  const bool disabled = !isEnabled();
  const bool hasFocusNow = hasFocus();
  QRect r = rect;

  if (IsFocused() || hasFocusNow) {
    p.setPen(pal.color(QPalette::Active, QPalette::Shadow));
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle's size,
    // hence the -1: an 80 by 24 button passes 79 by 23 to stay inside.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    r.adjust(1, 1, -1, -1);
  }
  if (down) {
    p.setPen(pal.color(QPalette::Active, QPalette::Dark));
    p.setBrush(pal.color(QPalette::Active, QPalette::Button));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    r.adjust(1, 1, -1, -1);
    // Shifts the face and an enabled caption one pixel down and right, which makes the button look
    // pressed.
    r.translate(1, 1);
  } else {
    // The classic two-pixel raised push-button frame.
    qDrawWinButton(&p, r, pal, false, nullptr);
    r.adjust(2, 2, -2, -2);
  }
  p.fillRect(r, FBackColor);

  const QString caption = text();
  const QFontMetrics fm(font());
  if (disabled) {
    // Embossed: a light copy one pixel down and right under a shadow-coloured one.
    QString plain = caption;
    const qsizetype amp = plain.indexOf(QLatin1Char('&'));
    // Only the measured copy loses its mnemonic mark; the drawn caption keeps it, as
    // TextShowMnemonic turns it into an underline.
    if (amp >= 0) plain.remove(amp, 1);
    const int w = fm.horizontalAdvance(plain);
    const int h = fm.height();
    // The 2 makes up for the raised frame's inset: an 80-pixel button leaves r 76 wide, and a
    // 40-pixel caption starts at 18 + 2 = 20, centred on the whole button.
    const int x = (r.width() - w) / 2 + 2;
    const int y = (r.height() - h) / 2 + 2;
    const QRect textRect(x, y, w + fm.averageCharWidth(), h);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic | Qt::TextSingleLine;
    // The light copy goes first so that the dark one covers it where they overlap.
    p.setPen(pal.color(QPalette::Active, QPalette::Light));
    p.drawText(textRect.translated(1, 1), flags, caption);
    p.setPen(pal.color(QPalette::Active, QPalette::Dark));
    p.drawText(textRect, flags, caption);
  } else {
    p.setPen(FForeColor);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, caption);
  }

  if (IsFocused() && hasFocusNow) {
    QStyleOptionFocusRect opt;
    opt.initFrom(this);
    // Measured from the full rect, not from r, so the focus rectangle stays put when the face
    // shifts.
    opt.rect = rect.adjusted(4, 4, -4, -4);
    opt.backgroundColor = FBackColor;
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
  }
}

}  // namespace quentaris
