// Live progress rows with bar, percent, stage, elapsed time and time left, fitted to the terminal's width.
#include "Progress.h"

#include <algorithm>
#include <cstdio>

namespace quentaris::cli {

namespace {

constexpr int kDefaultColumns = 80;
constexpr std::size_t kNameWidth = 10;
constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kMinBarWidth = 8;

std::string Bar(int percent, std::size_t width, bool color) {
  const auto filled = static_cast<std::size_t>(percent) * width / 100;
  std::string bar(filled, '#');
  bar.append(width - filled, '-');
  return color ? "\x1b[34m" + bar + "\x1b[0m" : bar;
}

std::string PercentText(int percent) {
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d %%", percent);
  return pct;
}

std::string Padded(const std::string& name) {
  std::string text = name;
  if (DisplayWidth(text) < kNameWidth) text.append(kNameWidth - DisplayWidth(text), ' ');
  return text;
}

}  // namespace

const char* StageText(TUpdateStage stage) {
  switch (stage) {
    case TUpdateStage::Preparing: return "loading firmware image";
    case TUpdateStage::Identifying: return "identifying device";
    case TUpdateStage::WritingMain: return "writing main controller";
    case TUpdateStage::VerifyingMain: return "verifying main controller";
    case TUpdateStage::WaitingMain: return "waiting for the device to restart";
    case TUpdateStage::ProbingAux: return "checking auxiliary controller";
    case TUpdateStage::ErasingAux: return "erasing auxiliary controller";
    case TUpdateStage::WritingAux: return "writing auxiliary controller";
    case TUpdateStage::VerifyingAux: return "verifying auxiliary controller";
    case TUpdateStage::WaitingAux: return "waiting for the device to restart";
    case TUpdateStage::ReadingMain: return "reading main controller";
    case TUpdateStage::ReadingAux: return "reading auxiliary controller";
  }
  return "";
}

const char* ShortStageText(TUpdateStage stage) {
  switch (stage) {
    case TUpdateStage::Preparing:
      return "loading";
    case TUpdateStage::Identifying:
      return "identifying";
    case TUpdateStage::WritingMain:
      return "write main";
    case TUpdateStage::VerifyingMain:
      return "verify main";
    case TUpdateStage::WaitingMain:
      return "restarting";
    case TUpdateStage::ProbingAux:
      return "check aux";
    case TUpdateStage::ErasingAux:
      return "erase aux";
    case TUpdateStage::WritingAux:
      return "write aux";
    case TUpdateStage::VerifyingAux:
      return "verify aux";
    case TUpdateStage::WaitingAux:
      return "restarting";
    case TUpdateStage::ReadingMain:
      return "read main";
    case TUpdateStage::ReadingAux:
      return "read aux";
  }
  return "";
}

std::string Clock(std::chrono::steady_clock::duration d) {
  const auto secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", secs / 60, secs % 60);
  return buf;
}

TProgressBoard::TProgressBoard(std::ostream& out, TBoardOptions options)
    : m_Out(out), m_Options(std::move(options)) {
  if (!m_Options.Caps.Live) m_Options.Caps.Color = false;
}

std::chrono::steady_clock::time_point TProgressBoard::Now() const {
  return m_Options.Now ? m_Options.Now() : std::chrono::steady_clock::now();
}

std::size_t TProgressBoard::Add(const std::string& device) {
  std::lock_guard lock(m_Mutex);
  TRow row;
  row.Device = device;
  m_Rows.push_back(std::move(row));
  return m_Rows.size() - 1;
}

void TProgressBoard::Remove(std::size_t row) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Removed = true;
}

void TProgressBoard::Rename(std::size_t row, const std::string& device) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Device = device;
}

void TProgressBoard::Note(std::size_t row, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  r.State = TState::Note;
  r.Text = text;
  if (!m_Options.Caps.Live && !m_Options.Quiet) m_Out << r.Device << ": " << text << '\n' << std::flush;
}

void TProgressBoard::Start(std::size_t row) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  r.State = TState::Running;
  r.Begin = Now();
  r.Left.Start(r.Begin);
  if (!m_Options.Caps.Live) Plain(r, "starting");
}

void TProgressBoard::Percent(std::size_t row, int percent) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  r.Percent = std::clamp(percent, 0, 100);
  r.Left.Percent(r.Percent, Now());
  const int step = r.Percent / 10;
  if (!m_Options.Caps.Live && step > r.LastPlainStep) {
    r.LastPlainStep = step;
    Plain(r, StageText(r.Stage));
  }
}

void TProgressBoard::Stage(std::size_t row, TUpdateStage stage) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  if (r.Stage == stage && r.State == TState::Running) return;
  r.Stage = stage;
  r.Left.Stage(stage, Now());
  // The stage line stands for the 10 % step it happens in too.
  r.LastPlainStep = std::max(r.LastPlainStep, r.Percent / 10);
  if (!m_Options.Caps.Live) {
    Plain(r, StageText(stage));
  } else if (m_Options.Verbose) {
    ClearLocked();
    m_Out << r.Device << ": " << StageText(stage) << " (" << Clock(Now() - r.Begin) << ")\n";
    RenderLocked(true);
  }
}

void TProgressBoard::Finish(std::size_t row, bool ok, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  if (r.State != TState::Running) r.Begin = Now();
  r.State = TState::Done;
  r.Ok = ok;
  r.Text = text;
  r.End = Now();
  if (!m_Options.Caps.Live) Plain(r, text);
}

void TProgressBoard::Suffix(std::size_t row, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Suffix = text;
}

void TProgressBoard::Footer(const std::vector<std::string>& lines, const std::vector<std::string>& narrow) {
  std::lock_guard lock(m_Mutex);
  m_FooterNarrow = narrow;
  if (lines == m_Footer) return;
  // A log gets the lines that changed.
  if (!m_Options.Caps.Live && !m_Options.Quiet) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i >= m_Footer.size() || m_Footer[i] != lines[i]) m_Out << lines[i] << '\n';
    }
    m_Out.flush();
  }
  m_Footer = lines;
}

void TProgressBoard::Message(const std::string& text, bool info) {
  std::lock_guard lock(m_Mutex);
  if (info && m_Options.Quiet) return;
  ClearLocked();
  m_Out << text << '\n';
  m_Out.flush();
  RenderLocked(true);
}

void TProgressBoard::Render() {
  std::lock_guard lock(m_Mutex);
  RenderLocked(false);
}

std::vector<std::string> TProgressBoard::Lines(int columns) {
  std::lock_guard lock(m_Mutex);
  return Compose(columns, 0);
}

std::size_t TProgressBoard::DrawnRows() const {
  // A terminal that got narrower may have re-flowed the lines drawn for the wider one onto several rows.
  const TTerminalSize size = m_Options.Size ? m_Options.Size() : TTerminalSize{};
  const std::size_t columns = static_cast<std::size_t>(size.Columns > 0 ? size.Columns : kDefaultColumns);
  std::size_t rows = 0;
  for (std::size_t w : m_DrawnWidths) {
    rows += static_cast<int>(columns) < m_DrawnColumns ? std::max<std::size_t>(1, (w + columns - 1) / columns)
                                                       : 1;
  }
  return rows;
}

void TProgressBoard::EraseRows(std::size_t rows) {
  // Row by row: clearing to the end of the screen from its top corner makes some terminals (tmux) keep a copy
  // of the screen in their scrollback.
  for (std::size_t i = 0; i < rows; ++i) {
    m_Out << "\r\x1b[2K";
    if (i + 1 < rows) m_Out << "\x1b[B";
  }
  if (rows > 1) m_Out << "\x1b[" << rows - 1 << "A";
}

void TProgressBoard::ClearLocked() {
  if (!m_Options.Caps.Live || m_Drawn.empty()) return;
  const std::size_t rows = DrawnRows();
  m_Out << "\x1b[" << rows << "A";
  EraseRows(rows);
  m_Drawn.clear();
  m_DrawnWidths.clear();
}

void TProgressBoard::RenderLocked(bool force) {
  if (!m_Options.Caps.Live || m_Options.Quiet) return;
  const TTerminalSize size = m_Options.Size ? m_Options.Size() : TTerminalSize{};
  const int columns = size.Columns > 0 ? size.Columns : kDefaultColumns;
  std::vector<std::string> lines = Compose(columns, size.Rows);
  if (!force && lines == m_Drawn && columns == m_DrawnColumns) return;
  const std::size_t before = m_Drawn.empty() ? 0 : DrawnRows();
  if (before > 0) m_Out << "\x1b[" << before << "A";
  for (const std::string& l : lines) m_Out << "\r\x1b[2K" << l << '\n';
  if (before > lines.size()) EraseRows(before - lines.size());
  m_Out.flush();
  m_DrawnWidths.clear();
  for (const std::string& l : lines) m_DrawnWidths.push_back(DisplayWidth(l));
  m_Drawn = std::move(lines);
  m_DrawnColumns = columns;
}

std::vector<std::string> TProgressBoard::Compose(int columns, int rows) const {
  // The last column stays free: a line that fills it leaves some terminals' cursor waiting to wrap.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 2) - 1);
  std::vector<const TRow*> shown;
  for (const TRow& r : m_Rows) {
    if (!r.Removed) shown.push_back(&r);
  }
  std::size_t room = shown.size();
  // Lines that scrolled off the top of the screen could not be redrawn; a short window gets a count instead.
  if (rows > 0 && shown.size() + m_Footer.size() + 1 > static_cast<std::size_t>(rows)) {
    const long fit = static_cast<long>(rows) - static_cast<long>(m_Footer.size()) - 2;
    room = static_cast<std::size_t>(std::max(0L, fit));
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::min(room, shown.size()); ++i) lines.push_back(Format(*shown[i], width));
  if (room < shown.size()) {
    lines.push_back(FitToWidth("... and " + std::to_string(shown.size() - room) + " more", width,
                               m_Options.Caps.Unicode));
  }
  for (std::size_t i = 0; i < m_Footer.size(); ++i) {
    const bool shorter = DisplayWidth(m_Footer[i]) > width && i < m_FooterNarrow.size() && !m_FooterNarrow[i].empty();
    lines.push_back(FitToWidth(shorter ? m_FooterNarrow[i] : m_Footer[i], width, m_Options.Caps.Unicode));
  }
  return lines;
}

std::string TProgressBoard::Format(const TRow& r, std::size_t width) const {
  const bool color = m_Options.Caps.Color;
  const bool unicode = m_Options.Caps.Unicode;
  const std::string name = Padded(r.Device);
  const auto now = Now();
  const std::string suffix = r.Suffix.empty() ? "" : "  " + r.Suffix;
  // Layouts from the fullest to the barest; the first that fits is shown, else the barest cut to the width.
  std::vector<std::string> layouts;
  auto withBar = [&](const std::string& rest) {
    // The bar takes what the rest leaves, between its smallest and its full width.
    const std::size_t fixed = DisplayWidth(name) + 3 + DisplayWidth(rest);
    if (fixed + kMinBarWidth <= width) {
      layouts.push_back(name + " [" + Bar(r.Percent, std::min(kBarWidth, width - fixed), color) + "]" + rest);
    }
  };
  switch (r.State) {
    case TState::Note: {
      layouts.push_back(name + "  " + r.Text + suffix);
      if (!r.Suffix.empty()) layouts.push_back(r.Device + "  " + r.Suffix + "; " + r.Text);
      break;
    }
    case TState::Running: {
      const std::string pct = PercentText(r.Percent);
      const std::string elapsed = Clock(now - r.Begin);
      const std::optional<double> left = r.Left.Left(now);
      const std::string leftText =
          left ? Clock(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(*left + 0.5)))
               : std::string();
      const std::string longStage = StageText(r.Stage);
      const std::string shortStage = ShortStageText(r.Stage);
      const std::string leftLong = left ? "  ~" + leftText + " left" : "";
      const std::string leftShort = left ? "  ~" + leftText : "";
      withBar(" " + pct + "  " + longStage + "  " + elapsed + leftLong);
      layouts.push_back(name + " " + pct + "  " + longStage + "  " + elapsed + leftLong);
      withBar(" " + pct + "  " + shortStage + "  " + elapsed + leftLong);
      layouts.push_back(name + " " + pct + "  " + shortStage + "  " + elapsed + leftLong);
      layouts.push_back(name + " " + pct + "  " + shortStage + leftLong);
      layouts.push_back(name + " " + pct + "  " + shortStage + leftShort);
      layouts.push_back(r.Device + " " + pct + leftShort + " " + shortStage);
      break;
    }
    case TState::Done: {
      const std::string result = r.Ok ? "done: " + r.Text : "FAILED: " + r.Text;
      const std::string shown = color ? (r.Ok ? "\x1b[32m" : "\x1b[31m") + result + "\x1b[0m" : result;
      const std::string elapsed = Clock(r.End - r.Begin);
      withBar(" " + PercentText(r.Percent) + "  " + shown + "  " + elapsed + suffix);
      layouts.push_back(name + "  " + shown + "  " + elapsed + suffix);
      layouts.push_back(name + "  " + shown + suffix);
      // The suffix asks for something (unplug me): it goes before a reason that will be cut.
      if (!r.Suffix.empty()) layouts.push_back(r.Device + "  " + r.Suffix + "; " + shown);
      break;
    }
  }
  for (const std::string& l : layouts) {
    if (DisplayWidth(l) <= width) return l;
  }
  return FitToWidth(layouts.back(), width, unicode);
}

void TProgressBoard::Plain(const TRow& r, const std::string& what) {
  if (m_Options.Quiet) return;
  const auto elapsed = (r.State == TState::Done ? r.End : Now()) - r.Begin;
  m_Out << r.Device << ": " << r.Percent << " % " << what << " (" << Clock(elapsed) << ")\n";
  m_Out.flush();
}

}  // namespace quentaris::cli
