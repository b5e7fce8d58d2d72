// What a person sees while devices are updated: live lines on a terminal, plain lines in a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "UiHost.h"

namespace quentaris::cli {

// The stage in words.
const char* StageText(TUpdateStage stage);

// One line per device. Jobs report from their own threads; on a terminal the owner calls Render now and
// then (it redraws the lines in place), elsewhere each report that crosses a stage or a 10 % step writes
// one plain line at once. Messages (warnings) go above the live lines.
class TProgressBoard {
 public:
  TProgressBoard(std::ostream& out, bool terminal, bool color);

  // Adds a line and returns its number.
  std::size_t Add(const std::string& device);
  void Start(std::size_t line);
  void Percent(std::size_t line, int percent);
  void Stage(std::size_t line, TUpdateStage stage);
  void Finish(std::size_t line, bool ok, const std::string& text);
  void Message(const std::string& text);
  // Terminal: redraw every line in place.
  void Render();

 private:
  struct TLine {
    std::string Device;
    int Percent = 0;
    TUpdateStage Stage = TUpdateStage::Preparing;
    bool Started = false;
    bool Done = false;
    bool Ok = false;
    std::string Result;
    std::chrono::steady_clock::time_point Begin;
    std::chrono::steady_clock::time_point End;
    int LastPlainStep = -1;  // last 10 % step reported in plain mode
  };
  std::string Format(const TLine& line) const;
  void Plain(const TLine& line, const std::string& what);
  void RenderLocked();

  std::mutex m_Mutex;
  std::ostream& m_Out;
  const bool m_Terminal;
  const bool m_Color;
  std::vector<TLine> m_Lines;
  std::size_t m_Drawn = 0;  // lines drawn by the last render, to move back over
};

// "1:05"
std::string Clock(std::chrono::steady_clock::duration d);

}  // namespace quentaris::cli
