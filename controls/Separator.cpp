// Geometry, mask and painting of the separator line.
#include "Separator.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <cmath>
#include <cstdlib>

namespace quentaris {

namespace {

// Rectangles here are given by their edges, the right and bottom ones excluded.
QRect Edges(int left, int top, int right, int bottom) {
  // Built from a size because QRect's two-point constructor counts the bottom-right corner as
  // inside, which would make the result one pixel too wide and high.
  return {QPoint(left, top), QSize(right - left, bottom - top)};
}

// A line from x0 up to, not including, x1.
void HLine(QPainter& p, int x0, int x1, int y, const QColor& color) {
  // A caption that runs past the right edge leaves x1 at or below x0 for the line after it, and
  // nothing is drawn.
  if (x1 > x0) p.fillRect(QRect(x0, y, x1 - x0, 1), color);
}

}  // namespace

TSeparator::TSeparator(QWidget* parent) : QWidget(parent) { m_Color = palette().color(QPalette::Window); }

void TSeparator::SetCaption(const QString& caption) {
  m_Caption = caption;
  // Must come before Resize, which replaces m_Rgn; afterwards the old area would no longer be
  // known.
  RepaintRegion();
  Resize();
}

void TSeparator::SetCaptionPos(int pos) {
  RepaintRegion();
  m_CaptionPos = pos;
  Resize();
}

void TSeparator::SetCaptionSpace(int space) {
  m_CaptionSpace = space;
  Resize();
}

void TSeparator::SetLineStyle(TLineStyle style) {
  m_LineStyle = style;
  Resize();
}

void TSeparator::SetSingleLineColor(const QColor& color) {
  m_SingleLineColor = color;
  Resize();
}

void TSeparator::SetStandAlone(bool standAlone) {
  m_StandAlone = standAlone;
  Resize();
}

void TSeparator::SetFont(const QFont& font) {
  setFont(font);
  Resize();
}

void TSeparator::SetColor(const QColor& color) {
  m_Color = color;
  update();
}

void TSeparator::Resize() {
  if (parentWidget() == nullptr) return;
  // Setting the height raises another size change; the first pass already did the work.
  if (m_InResize) return;
  m_InResize = true;
  // CalcRegion reads the height and the line rows that CalcLines sets, so the two cannot be
  // swapped.
  CalcLines();
  CalcRegion();
  m_InResize = false;
  update();
}

// The right end of the mask follows width(), so a new width needs a new mask.
void TSeparator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Resize();
}

int TSeparator::CaptionWidth() const { return QFontMetrics(font()).horizontalAdvance(m_Caption); }

void TSeparator::CalcLines() {
  int h = 2;
  m_LineB = 1;
  if (m_Caption.isEmpty()) {
    if (m_LineStyle == lsSingle) {
      h = 1;
      m_LineB = 0;
    }
  } else {
    const QFont f = font();
    // pixelSize() is -1 for a font set in points; QFontInfo then gives the size actually used.
    const int pixels = f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize();
    h = std::abs(pixels);
    // The point size as the font would report it at this screen's resolution.
    int points = f.pointSize();
    if (points <= 0) {
      const int dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
      points = static_cast<int>(std::lround(pixels * 72.0 / dpi));
    }
    // Half the points, rounded up: 12 pixels at 96 dpi are 9 points, which puts m_LineB at 5 and
    // m_LineT at 4.
    m_LineB = points / 2 + (points % 2 != 0 ? 1 : 0);
  }
  // The clamp matters when m_LineB is 0, as for a single line without a caption.
  m_LineT = m_LineB - 1 < 0 ? 0 : m_LineB - 1;
  setFixedHeight(h);
}

void TSeparator::CalcRegion() {
  const int w = width();
  QRegion rgn;
  if (m_Caption.isEmpty()) {
    rgn = QRegion(Edges(0, m_LineT - 1, w, m_LineB + 1));
  } else {
    const int tw = CaptionWidth();
    // With m_CaptionPos 6, m_CaptionSpace 2 and a text 40 wide, the left strip covers columns 0 to
    // 5, the caption 8 to 47, and the right strip starts at 50.
    rgn = QRegion(Edges(0, m_LineT - 1, m_CaptionPos, m_LineB + 1));
    rgn += Edges(m_CaptionPos + m_CaptionSpace, 0, m_CaptionPos + m_CaptionSpace + tw, height() + 3);
    rgn += Edges(m_CaptionPos + 2 * m_CaptionSpace + tw, m_LineT - 1, w, m_LineB + 1);
  }
  m_Rgn = rgn;
  setMask(m_Rgn);
}

// m_Rgn is in the separator's own coordinates, so pos() shifts it into the parent's.
void TSeparator::RepaintRegion() {
  if (parentWidget() == nullptr) return;
  // The area the old mask covered must be redrawn by the parent once the mask changes.
  parentWidget()->update(m_Rgn.translated(pos()));
  update();
}

void TSeparator::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  const QColor grey(0x80, 0x80, 0x80);
  const QColor white(0xFF, 0xFF, 0xFF);
  const bool single = m_LineStyle == lsSingle;
  const QColor upper = m_LineStyle == lsSunken ? grey : white;
  const QColor lower = single ? m_SingleLineColor : (m_LineStyle == lsSunken ? white : grey);
  const int s = m_StandAlone ? 1 : 0;
  const int w = width();

  if (m_Caption.isEmpty()) {
    if (single) {
      // With s at 0 the line starts at -1, which is clipped, and fills the width; with s at 1 it
      // stops one pixel short on the right.
      HLine(p, s - 1, w - s, m_LineB, lower);
    } else {
      HLine(p, 0, w, m_LineT, upper);
      HLine(p, s, w - s, m_LineB, lower);
    }
    return;
  }

  if (single) {
    HLine(p, s - 1, m_CaptionPos + 1, m_LineB, lower);
  } else {
    HLine(p, 0, m_CaptionPos, m_LineT, upper);
    HLine(p, s, m_CaptionPos + 1, m_LineB, lower);
  }
  const int tx = m_CaptionPos + 1 + m_CaptionSpace;
  const int ty = m_LineB - 6;
  const QFontMetrics fm(font());
  const int tw = fm.horizontalAdvance(m_Caption);
  p.fillRect(QRect(tx, ty, tw, fm.height()), m_Color);
  p.setPen(palette().color(QPalette::WindowText));
  // QPainter takes the point as the start of the baseline, so the ascent is added to the top of
  // the text.
  p.drawText(QPoint(tx, ty + fm.ascent()), m_Caption);
  const int x2 = tx + tw + m_CaptionSpace;
  if (single) {
    HLine(p, x2, w - s, m_LineB, lower);
  } else {
    HLine(p, x2, w, m_LineT, upper);
    HLine(p, x2 + 1, w - s, m_LineB, lower);
  }
}

}  // namespace quentaris
