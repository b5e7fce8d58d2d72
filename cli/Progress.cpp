// Live progress lines with bar, percent, stage, elapsed time and an estimate of the time left.
#include "Progress.h"

#include <algorithm>

namespace quentaris::cli {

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

std::string Clock(std::chrono::steady_clock::duration d) {
  const auto secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", secs / 60, secs % 60);
  return buf;
}

TProgressBoard::TProgressBoard(std::ostream& out, bool terminal, bool color)
    : m_Out(out), m_Terminal(terminal), m_Color(color && terminal) {}

std::size_t TProgressBoard::Add(const std::string& device) {
  std::lock_guard lock(m_Mutex);
  TLine line;
  line.Device = device;
  m_Lines.push_back(std::move(line));
  return m_Lines.size() - 1;
}

void TProgressBoard::Start(std::size_t line) {
  std::lock_guard lock(m_Mutex);
  TLine& l = m_Lines[line];
  l.Started = true;
  l.Begin = std::chrono::steady_clock::now();
  if (!m_Terminal) Plain(l, "starting");
}

void TProgressBoard::Percent(std::size_t line, int percent) {
  std::lock_guard lock(m_Mutex);
  TLine& l = m_Lines[line];
  l.Percent = std::clamp(percent, 0, 100);
  const int step = l.Percent / 10;
  if (!m_Terminal && step > l.LastPlainStep) {
    l.LastPlainStep = step;
    Plain(l, StageText(l.Stage));
  }
}

void TProgressBoard::Stage(std::size_t line, TUpdateStage stage) {
  std::lock_guard lock(m_Mutex);
  TLine& l = m_Lines[line];
  if (l.Stage == stage && l.Started) return;
  l.Stage = stage;
  // The stage line stands for the 10 % step it happens in too.
  l.LastPlainStep = std::max(l.LastPlainStep, l.Percent / 10);
  if (!m_Terminal) Plain(l, StageText(stage));
}

void TProgressBoard::Finish(std::size_t line, bool ok, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  TLine& l = m_Lines[line];
  l.Done = true;
  l.Ok = ok;
  l.Result = text;
  l.End = std::chrono::steady_clock::now();
  if (!m_Terminal) Plain(l, text);
}

void TProgressBoard::Message(const std::string& text) {
  std::lock_guard lock(m_Mutex);
  if (m_Terminal && m_Drawn > 0) {
    // Above the live lines: go back over them, write the message, and let the next render draw them again.
    m_Out << "\x1b[" << m_Drawn << "A\r\x1b[J";
    m_Drawn = 0;
  }
  m_Out << text << '\n';
  m_Out.flush();
  if (m_Terminal) RenderLocked();
}

void TProgressBoard::Render() {
  std::lock_guard lock(m_Mutex);
  RenderLocked();
}

void TProgressBoard::RenderLocked() {
  if (!m_Terminal) return;
  if (m_Drawn > 0) m_Out << "\x1b[" << m_Drawn << "A";
  for (const TLine& l : m_Lines) m_Out << "\r\x1b[2K" << Format(l) << '\n';
  m_Drawn = m_Lines.size();
  m_Out.flush();
}

std::string TProgressBoard::Format(const TLine& l) const {
  const auto now = std::chrono::steady_clock::now();
  std::string text = l.Device;
  text.resize(std::max<std::size_t>(text.size(), 10), ' ');
  if (!l.Started) return text + " waiting for its turn";
  constexpr int kWidth = 24;
  const int filled = l.Percent * kWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d %%", l.Percent);
  const auto elapsed = (l.Done ? l.End : now) - l.Begin;
  std::string line = text + " [" + (m_Color ? "\x1b[34m" + bar + "\x1b[0m" : bar) + "] " + pct + "  ";
  if (l.Done) {
    const std::string result = l.Ok ? "done: " + l.Result : "FAILED: " + l.Result;
    line += m_Color ? (l.Ok ? "\x1b[32m" : "\x1b[31m") + result + "\x1b[0m" : result;
    return line + "  " + Clock(elapsed);
  }
  line += StageText(l.Stage);
  line += "  " + Clock(elapsed);
  if (l.Percent >= 2 && l.Percent < 100) {
    line += "  ~" + Clock(elapsed * (100 - l.Percent) / l.Percent) + " left";
  }
  return line;
}

void TProgressBoard::Plain(const TLine& l, const std::string& what) {
  const auto elapsed = (l.Done ? l.End : std::chrono::steady_clock::now()) - l.Begin;
  char pct[8];
  std::snprintf(pct, sizeof pct, "%d %%", l.Percent);
  m_Out << l.Device << ": " << pct << " " << what << " (" << Clock(elapsed) << ")\n";
  m_Out.flush();
}

}  // namespace quentaris::cli
