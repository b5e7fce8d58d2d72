// Live progress rows with bar, percent, stage, elapsed time and time left, fitted to the terminal's width.
#include "Progress.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quentaris::cli {

namespace {

// Keeps one row per device and shows them either as a block redrawn in place on a live terminal or
// as single log lines elsewhere. Callers add a row, keep its index and report start, stage,
// percent and outcome through it; these calls may come from several threads, since they take the
// board's mutex, and the private helpers they use expect it to be held. Reported percents feed a
// time estimate per row, and the share shown is derived from that estimate. For a frame the rows
// are laid out for the current terminal size, written over the previous block, and remembered,
// because the next redraw must know how many rows to go back.
constexpr int kDefaultColumns = 80;
// The name column is as wide as the longest name, but not below this nor above the maximum that
// follows; longer names are fitted into that maximum.
constexpr std::size_t kNameWidth = 10;
constexpr std::size_t kMaxNameWidth = 16;
constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kMinBarWidth = 8;
constexpr std::size_t kElapsedWidth = 5;    // "12:34"
constexpr std::size_t kLeftWidth = 11;      // "~12:34 left"
constexpr std::size_t kShortLeftWidth = 6;  // "~12:34"
constexpr std::size_t kReasonIndent = 4;

// Measures columns as drawn and not bytes, so that names and stages with multi-byte characters
// still line up.
std::string PadTo(std::string text, std::size_t width) {
  if (DisplayWidth(text) < width) text.append(width - DisplayWidth(text), ' ');
  return text;
}

// Rounds down, so a bar of 24 has 23 marks at 99 % and is full only at 100 %. The percent must lie
// in 0 to 100, or the count of dashes would wrap around. The colour codes add bytes but no
// columns, which is why lines are measured with DisplayWidth.
std::string Bar(int percent, std::size_t width, bool color) {
  const auto filled = static_cast<std::size_t>(percent) * width / 100;
  std::string bar(filled, '#');
  bar.append(width - filled, '-');
  return color ? "\x1b[34m" + bar + "\x1b[0m" : bar;
}

// Up to 100 the text is 5 columns wide, "  7 %" as well as "100 %"; ColumnsFor counts on that 5.
std::string PercentText(int percent) {
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d %%", percent);
  return pct;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a stage without
// a text. A text longer than 33 columns would not fit the widest stage column, and Format would
// then show the short one.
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

// No text here is longer than 11 columns, the least stage width ColumnsFor gives out; a new one
// must keep to that or it is cut in narrow windows.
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

// Fractions of a second are cut off and a negative span shows as 0:00. Minutes run on past the
// hour: 3725 seconds give "62:05".
std::string Clock(std::chrono::steady_clock::duration d) {
  const auto secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", secs / 60, secs % 60);
  return buf;
}

TProgressBoard::TProgressBoard(std::ostream& out, TBoardOptions options)
    : m_Out(out), m_Options(std::move(options)) {
  // Rows can also be composed without a live terminal, and their text must then be free of colour
  // codes.
  if (!m_Options.Caps.Live) m_Options.Caps.Color = false;
}

// A clock given in the options takes the place of the steady clock, so that times can be
// controlled from outside.
std::chrono::steady_clock::time_point TProgressBoard::Now() const {
  return m_Options.Now ? m_Options.Now() : std::chrono::steady_clock::now();
}

// The returned index stays good for the life of the board, because rows are only appended and a
// removed one is merely marked.
std::size_t TProgressBoard::Add(const std::string& device) {
  std::lock_guard lock(m_Mutex);
  TRow row;
  row.Device = device;
  m_Rows.push_back(std::move(row));
  return m_Rows.size() - 1;
}

// Erasing the row would shift the indexes other callers hold, so it is only hidden from the
// drawing and from the count of running rows.
void TProgressBoard::Remove(std::size_t row) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Removed = true;
}

void TProgressBoard::Rename(std::size_t row, const std::string& device) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Device = device;
}

// On a live terminal the text appears with the next drawing; in a log it is written at once,
// without percent and time, since the row need not have started.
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
  // The elapsed time and the estimate start from the same instant. Both must be set before the log
  // line below, which already prints the time since the start.
  r.Begin = Now();
  r.Left.Start(r.Begin);
  if (!m_Options.Caps.Live) Plain(r, "starting");
}

// The value goes into the estimate and is not shown as it is; Advance derives the shown share from
// that. As Advance goes over all running rows, a report for one device may also bring out a due
// log line of another.
void TProgressBoard::Percent(std::size_t row, int percent) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  r.Percent = std::clamp(percent, 0, 100);
  r.Left.Percent(r.Percent, Now());
  Advance();
}

// Expects the mutex to be held, as Percent, Render and Lines do. It moves rows by the clock as
// well, so a bar goes on between two reports.
void TProgressBoard::Advance() {
  const auto now = Now();
  for (TRow& r : m_Rows) {
    if (r.State != TState::Running) continue;
    // The share never goes back: a line faster than the known lengths makes the estimate shrink.
    r.Shown = std::max(r.Shown, static_cast<int>(r.Left.Done(now) * 100));
    // A log gets a line only when a higher 10 % step is reached: 47 % is step 4. A jump from 18 %
    // to 43 % writes one line, not one for each step passed.
    const int step = r.Shown / 10;
    if (!m_Options.Caps.Live && step > r.LastPlainStep) {
      r.LastPlainStep = step;
      Plain(r, StageText(r.Stage));
    }
  }
}

void TProgressBoard::Stage(std::size_t row, TUpdateStage stage) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  // A stage reported again while the row runs changes nothing, so a caller may repeat it without
  // restarting the stage in the estimate or repeating the log line.
  if (r.Stage == stage && r.State == TState::Running) return;
  r.Stage = stage;
  r.Left.Stage(stage, Now());
  r.Shown = std::max(r.Shown, static_cast<int>(r.Left.Done(Now()) * 100));
  // The stage line stands for the 10 % step it happens in too.
  r.LastPlainStep = std::max(r.LastPlainStep, r.Shown / 10);
  if (!m_Options.Caps.Live) {
    Plain(r, StageText(stage));
  } else if (m_Options.Verbose) {
    // The block is taken away first, so that the stage line stands where it began and stays on
    // screen, with the block drawn anew below it.
    ClearLocked();
    m_Out << r.Device << ": " << StageText(stage) << " (" << Clock(Now() - r.Begin) << ")\n";
    RenderLocked(true);
  }
}

void TProgressBoard::Finish(std::size_t row, bool ok, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  TRow& r = m_Rows[row];
  // A row that finishes without having run gets its begin now, so its elapsed time is 0:00 and not
  // counted from an unset time.
  if (r.State != TState::Running) r.Begin = Now();
  r.State = TState::Done;
  r.Ok = ok;
  // Complete only with the outcome known and good; a failure shows how far it came.
  if (ok) r.Shown = 100;
  r.Text = text;
  // The end is kept so that the time of a finished row stands still in later drawings. It must be
  // set before the log line, which reads it.
  r.End = Now();
  if (!m_Options.Caps.Live) Plain(r, text);
}

// Shown behind notes and finished rows; a running row and the log lines leave it out.
void TProgressBoard::Suffix(std::size_t row, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Rows[row].Suffix = text;
}

void TProgressBoard::Footer(const std::vector<std::string>& lines, const std::vector<std::string>& narrow) {
  std::lock_guard lock(m_Mutex);
  // Stored even when the full lines are unchanged, since the narrow forms may differ on their own.
  // They belong to the full lines by index.
  m_FooterNarrow = narrow;
  if (lines == m_Footer) return;
  // A log gets the lines that changed.
  if (!m_Options.Caps.Live && !m_Options.Quiet) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Compared line by line at the same index: if only the second of three lines changed, the
      // log gets that one. Lines that went away write nothing.
      if (i >= m_Footer.size() || m_Footer[i] != lines[i]) m_Out << lines[i] << '\n';
    }
    m_Out.flush();
  }
  m_Footer = lines;
}

void TProgressBoard::Message(const std::string& text, bool info) {
  std::lock_guard lock(m_Mutex);
  // Quiet holds back only what is marked as information; other messages are still written.
  if (info && m_Options.Quiet) return;
  // Without clearing first, the message would be written below the old block and the next drawing
  // would count back from the wrong row.
  ClearLocked();
  m_Out << text << '\n';
  m_Out.flush();
  RenderLocked(true);
}

TProgressBoard::TRunningCount TProgressBoard::Running() {
  std::lock_guard lock(m_Mutex);
  TRunningCount count;
  for (const TRow& r : m_Rows) {
    if (r.State != TState::Running || r.Removed) continue;
    ++count.Running;
    switch (r.Stage) {
      case TUpdateStage::ProbingAux:
      case TUpdateStage::ErasingAux:
      case TUpdateStage::WritingAux:
      case TUpdateStage::VerifyingAux:
      case TUpdateStage::WaitingAux:
      case TUpdateStage::ReadingAux:
        // Any auxiliary stage implies a complete main controller, so it counts in both. With one
        // device writing main, one waiting after main and one erasing aux, the counts are 3
        // running, 2 main complete and 1 past the last safe point.
        ++count.PastLastSafePoint;
        ++count.MainComplete;
        break;
      case TUpdateStage::WaitingMain: ++count.MainComplete; break;
      default: break;
    }
  }
  return count;
}

void TProgressBoard::Render() {
  std::lock_guard lock(m_Mutex);
  // Lets the shown share follow the clock even when no percent came in since the last drawing.
  Advance();
  RenderLocked(false);
}

std::vector<std::string> TProgressBoard::Lines(int columns) {
  std::lock_guard lock(m_Mutex);
  Advance();
  // A row count of 0 means no limit on the height, so each row that is not removed is returned.
  return Compose(columns, 0);
}

std::size_t TProgressBoard::DrawnRows() const {
  // A terminal that got narrower may have re-flowed the lines drawn for the wider one onto several rows.
  const TTerminalSize size = m_Options.Size ? m_Options.Size() : TTerminalSize{};
  const std::size_t columns = static_cast<std::size_t>(size.Columns > 0 ? size.Columns : kDefaultColumns);
  std::size_t rows = 0;
  for (std::size_t w : m_DrawnWidths) {
    // Rounded up: a line of 79 columns drawn at 80 takes (79 + 49) / 50 = 2 rows after the window
    // shrinks to 50. An empty line still takes one row. In a window as wide as before or wider
    // each line counts as one.
    rows += static_cast<int>(columns) < m_DrawnColumns ? std::max<std::size_t>(1, (w + columns - 1) / columns)
                                                       : 1;
  }
  return rows;
}

// The cursor must be on the first row to erase and is back on it afterwards, at the left edge. For
// 3 rows it goes down twice and then up 2; for 0 rows nothing is written.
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
  // Each drawn line ends with a line break, so the cursor rests on the row below the block and
  // going up by its height reaches the first row.
  m_Out << "\x1b[" << rows << "A";
  EraseRows(rows);
  // With nothing remembered, the next drawing starts at the cursor instead of moving up over text
  // written in the meantime.
  m_Drawn.clear();
  m_DrawnWidths.clear();
}

void TProgressBoard::RenderLocked(bool force) {
  if (!m_Options.Caps.Live || m_Options.Quiet) return;
  const TTerminalSize size = m_Options.Size ? m_Options.Size() : TTerminalSize{};
  const int columns = size.Columns > 0 ? size.Columns : kDefaultColumns;
  std::vector<std::string> lines = Compose(columns, size.Rows);
  // An unchanged frame is not written again. The width is compared too, because a resized window
  // may have re-flowed the old lines even when their text stays the same.
  if (!force && lines == m_Drawn && columns == m_DrawnColumns) return;
  // Must be worked out before the widths and columns of the last drawing are replaced below, since
  // it measures the old block.
  const std::size_t before = m_Drawn.empty() ? 0 : DrawnRows();
  if (before > 0) m_Out << "\x1b[" << before << "A";
  for (const std::string& l : lines) m_Out << "\r\x1b[2K" << l << '\n';
  // A shorter frame leaves old rows below it: after 5 rows, a frame of 3 lines clears 2 more. The
  // cursor ends just below the new block, where the next drawing expects it.
  if (before > lines.size()) EraseRows(before - lines.size());
  m_Out.flush();
  m_DrawnWidths.clear();
  for (const std::string& l : lines) m_DrawnWidths.push_back(DisplayWidth(l));
  m_Drawn = std::move(lines);
  m_DrawnColumns = columns;
}

TProgressBoard::TColumns TProgressBoard::ColumnsFor(std::size_t width, std::size_t nameWidth) {
  // A running row: name [bar] pct  stage  elapsed  left. The parts around the bar and the stage take
  // kFixed columns with the bar's brackets, kFixedNoBar without a bar.
  const std::size_t kFixed = nameWidth + 2 + 1 + 1 + 5 + 2 + 2 + kElapsedWidth + 2;
  const std::size_t kFixedNoBar = nameWidth + 1 + 5 + 2 + 2 + kElapsedWidth + 2;
  constexpr std::size_t kLongStage = 33;  // "waiting for the device to restart"
  constexpr std::size_t kShortStage = 11;
  TColumns c;
  c.Name = nameWidth;
  // With a name column of 10 the fixed parts take 30, so this layout needs 30 + 12 + 33 + 11 = 86
  // columns. The bar gets what is left beyond the long stage, from 12 up to 24.
  if (width >= kFixed + 12 + kLongStage + kLeftWidth) {
    c.Stage = kLongStage;
    c.Bar = std::min(kBarWidth, width - kFixed - kLongStage - kLeftWidth);
  } else if (width >= kFixed + kMinBarWidth + kShortStage + kLeftWidth) {
    // The bar grows first and the stage gets the rest. An 80-column window has 79 usable: the bar
    // takes 24 and the stage 79 - 30 - 24 - 11 = 14, enough for the short texts.
    c.Bar = std::min(kBarWidth, width - kFixed - kShortStage - kLeftWidth);
    c.Stage = width - kFixed - c.Bar - kLeftWidth;
  } else if (width >= kFixedNoBar + kShortStage + kLeftWidth) {
    // From 49 columns, with a name of 10, the bar is given up for a readable stage: at 59 the
    // stage gets 59 - 27 - 11 = 21.
    c.Stage = std::min(kLongStage, width - kFixedNoBar - kLeftWidth);
  } else if (width >= nameWidth + 1 + 5 + 2 + kShortStage + 2 + kShortLeftWidth) {
    // From 37 columns the elapsed time and the word "left" go too, which at exactly 37 leaves the
    // 11 columns a short stage needs.
    c.Elapsed = false;
    c.LeftWords = false;
    c.Stage = std::min(kLongStage, width - (nameWidth + 1 + 5 + 2 + 2 + kShortLeftWidth));
  } else {
    c.Barest = true;
  }
  return c;
}

std::vector<std::string> TProgressBoard::Compose(int columns, int rows) const {
  // The last column stays free: a line that fills it leaves some terminals' cursor waiting to wrap.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 2) - 1);
  std::vector<const TRow*> shown;
  // One name column for all rows: as wide as the longest name, within bounds.
  std::size_t nameWidth = kNameWidth;
  for (const TRow& r : m_Rows) {
    if (r.Removed) continue;
    shown.push_back(&r);
    nameWidth = std::max(nameWidth, std::min(kMaxNameWidth, DisplayWidth(r.Device)));
  }
  // One layout for all rows, so that bars, percents and stages stand below each other whatever the
  // single names need.
  const TColumns layout = ColumnsFor(width, nameWidth);
  // Lines that scrolled off the top of the screen could not be redrawn; a short window gets a count instead.
  std::size_t room = std::numeric_limits<std::size_t>::max();
  if (rows > 0) {
    // Besides the footer one row is kept for the cursor below the block: 24 rows with 2 footer
    // lines leave 21. The signed arithmetic lets a window too short for the footer end at 0
    // instead of wrapping around.
    const long fit = static_cast<long>(rows) - static_cast<long>(m_Footer.size()) - 1;
    room = static_cast<std::size_t>(std::max(0L, fit));
  }
  std::vector<std::string> lines;
  std::size_t done = 0;
  for (; done < shown.size(); ++done) {
    std::vector<std::string> row = Format(*shown[done], width, layout);
    // The last row that fits leaves a line for the count of those that do not.
    const bool last = done + 1 == shown.size();
    // With room for 3 lines and 5 one-line rows, the first two are taken; the third would need its
    // own line and one for the count, 4 in all, so the loop ends and the count says 3 more.
    if (lines.size() + row.size() + (last ? 0 : 1) > room) {
      // A row with its reason below still shows its first line when only that fits.
      if (row.size() > 1 && lines.size() + 1 + (last ? 0 : 1) <= room) {
        lines.push_back(row.front());
        continue;
      }
      break;
    }
    lines.insert(lines.end(), row.begin(), row.end());
  }
  if (done < shown.size()) {
    lines.push_back(FitToWidth("... and " + std::to_string(shown.size() - done) + " more", width,
                               m_Options.Caps.Unicode));
  }
  for (std::size_t i = 0; i < m_Footer.size(); ++i) {
    // The narrow form is used only when the full line is too wide and there is a narrow one at the
    // same index; otherwise the full line is fitted.
    const bool shorter = DisplayWidth(m_Footer[i]) > width && i < m_FooterNarrow.size() && !m_FooterNarrow[i].empty();
    lines.push_back(FitToWidth(shorter ? m_FooterNarrow[i] : m_Footer[i], width, m_Options.Caps.Unicode));
  }
  return lines;
}

std::vector<std::string> TProgressBoard::Format(const TRow& r, std::size_t width, const TColumns& c) const {
  const bool color = m_Options.Caps.Color;
  const bool unicode = m_Options.Caps.Unicode;
  const std::string name = PadTo(FitToWidth(r.Device, c.Name, unicode), c.Name);
  const auto now = Now();
  const std::string suffix = r.Suffix.empty() ? "" : "  " + r.Suffix;
  const std::string pct = PercentText(r.Shown);
  // Name, bar and percent: the same columns for running and finished rows.
  const std::string head = c.Bar > 0 ? name + " [" + Bar(r.Shown, c.Bar, color) + "] " + pct : name + " " + pct;
  auto fit = [&](const std::string& line) { return FitToWidth(line, width, unicode); };
  switch (r.State) {
    case TState::Note: {
      const std::string line = name + "  " + r.Text + suffix;
      // The suffix asks for something (unplug me): it goes before a text that would be cut.
      if (DisplayWidth(line) > width && !r.Suffix.empty()) return {fit(r.Device + "  " + r.Suffix + "; " + r.Text)};
      return {fit(line)};
    }
    case TState::Running: {
      const std::string elapsed = Clock(now - r.Begin);
      const std::optional<double> left = r.Left.Left(now);
      // Clock cuts off fractions, so half a second is added to round: 89.6 seconds left show as
      // "~1:30". Without an estimate the text stays empty.
      const std::string leftText =
          left ? "~" + Clock(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*left + 0.5)))
               : std::string();
      const std::string shortStage = ShortStageText(r.Stage);
      // In the narrowest layout nothing is padded, and the time left stands before the stage so
      // that it is the stage that gets cut.
      if (c.Barest) return {fit(head + (left ? " " + leftText : "") + " " + shortStage)};
      const std::string longStage = StageText(r.Stage);
      // The long text is used only if it fits whole; the short one is clearer than a cut long one.
      const std::string stage = DisplayWidth(longStage) <= c.Stage ? longStage : shortStage;
      std::string line = head + "  " + PadTo(FitToWidth(stage, c.Stage, unicode), c.Stage);
      if (c.Elapsed) line += "  " + PadTo(elapsed, kElapsedWidth);
      line += "  " + (left && c.LeftWords ? leftText + " left" : leftText);
      return {fit(line)};
    }
    case TState::Done: {
      const std::string word = r.Ok ? "done" : "FAILED";
      const std::string result = word + ": " + r.Text;
      const std::string paint = r.Ok ? "\x1b[32m" : "\x1b[31m";
      const std::string elapsed = "  " + Clock(r.End - r.Begin);
      const std::string& lead = head;
      const std::string whole = lead + "  " + (color ? paint + result + "\x1b[0m" : result) + elapsed + suffix;
      // From here on the forms get shorter step by step, and the first that fits is taken.
      if (DisplayWidth(whole) <= width) return {whole};
      if (!r.Ok) {
        // The reason and the command it names matter most: they go below, wrapped, never cut off.
        const std::string failed = color ? paint + word + "\x1b[0m" : word;
        std::vector<std::string> lines;
        std::string withTime = lead;
        withTime.append("  ").append(failed).append(elapsed).append(suffix);
        std::string withoutTime = lead;
        withoutTime.append("  ").append(failed).append(suffix);
        // The line with the elapsed time is tried first, then the one without; once a line is
        // stored the other is passed over. If neither fits, the bar and percent go too.
        for (const std::string& l : {withTime, withoutTime}) {
          if (lines.empty() && DisplayWidth(l) <= width) lines.push_back(l);
        }
        if (lines.empty()) lines.push_back(fit(r.Device + "  " + failed + suffix));
        // The reason is indented only when more than 10 columns remain beside the indent, so from
        // a width of 15; below that it uses the whole line.
        for (const std::string& l : WrapWords(r.Text, width > kReasonIndent + 10 ? width - kReasonIndent : width)) {
          lines.push_back(fit(std::string(width > kReasonIndent + 10 ? kReasonIndent : 0, ' ') + l));
        }
        return lines;
      }
      const std::string shown = color ? paint + result + "\x1b[0m" : result;
      // A success gives up its elapsed time first and its bar next, as the result text says more
      // than either.
      if (DisplayWidth(lead + "  " + shown + suffix) <= width) return {lead + "  " + shown + suffix};
      // The suffix moves ahead of the result here for the same reason as in a note: the end of the
      // line is what gets cut.
      if (!r.Suffix.empty()) return {fit(r.Device + "  " + r.Suffix + "; " + shown)};
      return {fit(name + "  " + shown)};
    }
  }
  return {};
}

// Called with the mutex held and only without a live terminal. A line reads like "name: 40 %
// writing main controller (1:05, ~2:10 left)"; the time left is given only while the row runs and
// there is an estimate.
void TProgressBoard::Plain(const TRow& r, const std::string& what) {
  if (m_Options.Quiet) return;
  const auto now = Now();
  // A finished row is measured to its stored end, so the time matches the one its row shows.
  const auto elapsed = (r.State == TState::Done ? r.End : now) - r.Begin;
  std::string times = Clock(elapsed);
  if (r.State == TState::Running) {
    if (const std::optional<double> left = r.Left.Left(now)) {
      times += ", ~" + Clock(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*left + 0.5))) + " left";
    }
  }
  m_Out << r.Device << ": " << r.Shown << " % " << what << " (" << times << ")\n";
  // Flushed per line so that someone following a pipe or file sees the progress as it happens.
  m_Out.flush();
}

}  // namespace quentaris::cli
