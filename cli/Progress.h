// What a person sees while devices are updated: live lines on a terminal, plain lines in a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Terminal.h"
#include "TimeLeft.h"
#include "UiHost.h"

namespace quentaris::cli {

// The stage in words, and in the fewest words for narrow lines.
const char* StageText(TUpdateStage stage);
const char* ShortStageText(TUpdateStage stage);

struct TBoardOptions {
  TTerminalCaps Caps;    // Live: redraw in place; else plain lines
  bool Quiet = false;    // no progress at all, only messages that warn
  bool Verbose = false;  // every stage also as a line of its own
  // The terminal's size now (asked at every redraw, so a resized window is followed); 80 columns when
  // unknown.
  std::function<TTerminalSize()> Size;
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// One row per device, and footer lines below them (a station's totals). Jobs report from their own threads;
// on a live terminal the owner calls Render now and then, which redraws the rows in place, each cut to the
// terminal's width so that none wraps; elsewhere each report that crosses a stage or a 10 % step writes one
// plain line at once. Messages go above the rows.
class TProgressBoard {
 public:
  TProgressBoard(std::ostream& out, TBoardOptions options);

  // Adds a row (waiting for its turn) and returns its number; numbers stay valid after a removal.
  std::size_t Add(const std::string& device);
  void Remove(std::size_t row);
  void Rename(std::size_t row, const std::string& device);
  // A row that is not updating: what it waits for or what was found ("identifying", "up to date").
  void Note(std::size_t row, const std::string& text);
  void Start(std::size_t row);
  void Percent(std::size_t row, int percent);
  void Stage(std::size_t row, TUpdateStage stage);
  void Finish(std::size_t row, bool ok, const std::string& text);
  // Shown after the outcome of a finished row ("unplug me").
  void Suffix(std::size_t row, const std::string& text);
  // narrow: a shorter form of each line, for a terminal too narrow for the line itself.
  void Footer(const std::vector<std::string>& lines, const std::vector<std::string>& narrow = {});
  // A line above the rows. Informational ones are left out under --quiet.
  void Message(const std::string& text, bool info = false);
  // Rows running now, and how many of them are past their last safe point (the auxiliary controller's
  // stages: a stop asked for now no longer stops them).
  struct TRunningCount {
    std::size_t Running = 0;
    std::size_t PastLastSafePoint = 0;
    // Of them, those whose main controller holds the new firmware already (waiting for its restart or past
    // the last safe point): a stop leaves them unfinished, not without working firmware.
    std::size_t MainComplete = 0;
  };
  TRunningCount Running();
  // Live terminal: redraw the rows in place when anything shown changed.
  void Render();

  // The rows as a live terminal of this width shows them (tests).
  std::vector<std::string> Lines(int columns);

 private:
  enum class TState { Note, Running, Done };
  struct TRow {
    std::string Device;
    TState State = TState::Note;
    std::string Text = "waiting for its turn";
    int Percent = 0;  // the sequence's own bar, which only moves while bytes go over the line
    int Shown = 0;    // the share of the whole run done, waits included; 100 only once the outcome is known
    TUpdateStage Stage = TUpdateStage::Preparing;
    bool Ok = false;
    bool Removed = false;
    std::string Suffix;
    std::chrono::steady_clock::time_point Begin;
    std::chrono::steady_clock::time_point End;
    TTimeLeft Left;
    int LastPlainStep = -1;  // last 10 % step reported in plain mode
  };
  // The columns of running rows at one width: the same for every row and stage, so nothing jumps.
  struct TColumns {
    std::size_t Name = 0;
    std::size_t Bar = 0;    // 0: no bar
    std::size_t Stage = 0;  // the stage's column; its long text where that fits, else its short one
    bool Elapsed = true;
    bool LeftWords = true;  // "~1:05 left", else "~1:05"
    bool Barest = false;    // narrower than any column layout: the parts that matter most, cut
  };
  [[nodiscard]] static TColumns ColumnsFor(std::size_t width, std::size_t nameWidth);
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const;
  // Moves each running row's shown share on with the clock.
  void Advance();
  [[nodiscard]] std::vector<std::string> Format(const TRow& row, std::size_t width, const TColumns& columns) const;
  std::vector<std::string> Compose(int columns, int rows) const;
  void Plain(const TRow& row, const std::string& what);
  // Rows the last redraw takes on the screen now.
  [[nodiscard]] std::size_t DrawnRows() const;
  // Clears this many rows from the cursor's down, and leaves the cursor at the first.
  void EraseRows(std::size_t rows);
  void ClearLocked();
  void RenderLocked(bool force);

  std::mutex m_Mutex;
  std::ostream& m_Out;
  TBoardOptions m_Options;
  std::vector<TRow> m_Rows;
  std::vector<std::string> m_Footer;
  std::vector<std::string> m_FooterNarrow;
  // What the last redraw left on the screen: its lines' widths (to go back over them, also after the terminal
  // re-flowed them for a narrower window) and the columns it was drawn for.
  std::vector<std::string> m_Drawn;
  std::vector<std::size_t> m_DrawnWidths;
  int m_DrawnColumns = 0;
  // Running rows' clocks move every second; a redraw happens only when a line's text changed.
};

// "1:05"
std::string Clock(std::chrono::steady_clock::duration d);

}  // namespace quentaris::cli
