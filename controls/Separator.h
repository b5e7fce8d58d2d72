// TSeparator: a horizontal groove or single line, optionally broken by a caption, masked to what it draws.
#pragma once

#include <QColor>
#include <QRegion>
#include <QString>
#include <QWidget>

namespace quentaris {

enum TLineStyle { lsSunken = 0, lsRaised = 1, lsSingle = 2 };

class TSeparator : public QWidget {
  Q_OBJECT

 public:
  explicit TSeparator(QWidget* parent = nullptr);

  [[nodiscard]] QString Caption() const { return m_Caption; }
  void SetCaption(const QString& caption);
  [[nodiscard]] int CaptionPos() const { return m_CaptionPos; }
  void SetCaptionPos(int pos);
  [[nodiscard]] int CaptionSpace() const { return m_CaptionSpace; }
  void SetCaptionSpace(int space);
  [[nodiscard]] TLineStyle LineStyle() const { return m_LineStyle; }
  void SetLineStyle(TLineStyle style);
  [[nodiscard]] QColor SingleLineColor() const { return m_SingleLineColor; }
  void SetSingleLineColor(const QColor& color);
  [[nodiscard]] bool StandAlone() const { return m_StandAlone; }
  void SetStandAlone(bool standAlone);
  void SetFont(const QFont& font);
  // Background behind the caption text.
  [[nodiscard]] QColor Color() const { return m_Color; }
  void SetColor(const QColor& color);

  // Recomputes height, lines and mask; does nothing until the control has a parent, so values given
  // before that take effect at the next size change.
  void Resize();

  [[nodiscard]] int LineT() const { return m_LineT; }
  [[nodiscard]] int LineB() const { return m_LineB; }
  // The mask last built (what lets the parent show through around the lines and the caption).
  [[nodiscard]] QRegion Rgn() const { return m_Rgn; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CalcLines();
  void CalcRegion();
  void RepaintRegion();
  [[nodiscard]] int CaptionWidth() const;

  TLineStyle m_LineStyle = lsSunken;
  QColor m_SingleLineColor = Qt::black;
  int m_CaptionPos = 6;
  int m_CaptionSpace = 2;
  int m_LineT = 0;
  int m_LineB = 0;
  QRegion m_Rgn;
  bool m_StandAlone = false;
  QString m_Caption;
  QColor m_Color = QColor(240, 240, 240);
  bool m_InResize = false;
};

}  // namespace quentaris
