// The command line's output parts on their own: fitting to the terminal, the live board at 120, 60 and 40
// columns, the time-left estimate, the event lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "EventWriter.h"
#include "HistoryRows.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "Progress.h"
#include "Terminal.h"
#include "TimeLeft.h"

namespace quentaris::cli {
namespace {

using std::chrono::milliseconds;
using TTime = std::chrono::steady_clock::time_point;

TTime At(double seconds) {
  return TTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

// The text a terminal shows of the output, line by line: cursor movements and line erasing removed.
std::vector<std::string> ShownLines(const std::string& out) {
  const std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*[ABJK]|\r"), "");
  std::vector<std::string> lines;
  std::istringstream in(plain);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(TerminalTest, FittingCutsByCharactersAndKeepsEscapesWhole) {
  struct Case {
    std::string Text;
    std::size_t Width;
    bool Unicode;
    std::string Want;
  };
  const Case cases[] = {
      {"short", 10, true, "short"},
      {"exactly10!", 10, true, "exactly10!"},
      {"a longer line of text", 10, true, "a longer \u2026"},
      {"a longer line of text", 10, false, "a longe..."},
      {"V2.80 \u2192 V2.81 and more", 9, true, "V2.80 \u2192 \u2026"},
      {"\x1b[32mgreen text here\x1b[0m", 8, true, "\x1b[32mgreen t\u2026\x1b[0m"},
      {"\x1b[31mred\x1b[0m", 3, true, "\x1b[31mred\x1b[0m"},
      {"abc", 2, false, ".."},
  };
  for (const Case& c : cases) {
    const std::string got = FitToWidth(c.Text, c.Width, c.Unicode);
    EXPECT_EQ(got, c.Want) << c.Text << " at " << c.Width;
    EXPECT_LE(DisplayWidth(got), c.Width) << c.Text;
  }
  EXPECT_EQ(DisplayWidth("\x1b[34m####\x1b[0m \u2192"), 6u);
}

TEST(TerminalTest, DumbOrNoTerminalMeansNoCursorMovementAndNoColour) {
  struct Case {
    bool IsTerminal;
    const char* Term;
    const char* NoColor;
    bool Live;
    bool Color;
  };
  const Case cases[] = {
      {true, "xterm-256color", nullptr, true, true}, {true, "xterm", "1", true, false},
      {true, "xterm", "", true, true},                {true, "dumb", nullptr, false, false},
      {true, nullptr, nullptr, false, false},         {true, "", nullptr, false, false},
      {false, "xterm", nullptr, false, false},
  };
  for (const Case& c : cases) {
    const TTerminalCaps caps = TerminalCapsFor(c.IsTerminal, c.Term, c.NoColor, true);
    EXPECT_EQ(caps.Live, c.Live) << (c.Term ? c.Term : "(unset)") << " terminal " << c.IsTerminal;
    EXPECT_EQ(caps.Color, c.Color) << (c.Term ? c.Term : "(unset)") << " terminal " << c.IsTerminal;
  }
  EXPECT_TRUE(Utf8Locale(nullptr, nullptr, "de_DE.UTF-8"));
  EXPECT_TRUE(Utf8Locale(nullptr, "C.utf8", "C"));
  EXPECT_FALSE(Utf8Locale("C", "C.UTF-8", "C.UTF-8"));  // LC_ALL decides
  EXPECT_FALSE(Utf8Locale(nullptr, nullptr, nullptr));
  EXPECT_STREQ(Arrow(true), "\u2192");
  EXPECT_STREQ(Arrow(false), "->");
}

// A board in a terminal whose width the test sets, with a clock the test moves.
struct BoardRig {
  std::ostringstream Out;
  int Columns = 120;
  int Rows = 0;
  double Now = 100;
  TProgressBoard Board;

  explicit BoardRig(TTerminalCaps caps, bool verbose = false)
      : Board(Out, TBoardOptions{caps, false, verbose, [this] { return TTerminalSize{Columns, Rows}; },
                                 [this] { return At(Now); }}) {}
};

TEST(ProgressBoardTest, LiveLinesNeverWrapAt120And60And40Columns) {
  BoardRig rig(TTerminalCaps{true, true, true});
  TProgressBoard& b = rig.Board;
  const std::size_t running = b.Add("100001");
  const std::size_t failed = b.Add("100002");
  const std::size_t waiting = b.Add("USB QT000003");
  const std::size_t status = b.Add("100004");
  b.Start(running);
  b.Stage(running, TUpdateStage::WritingMain);
  rig.Now += 3;
  b.Percent(running, 8);
  b.Start(failed);
  const std::string reason =
      "verification of the auxiliary controller found a difference at address 0x00100 (the device's result code "
      "11); run `quentaris-cli update --serial 100002`";
  b.Finish(failed, false, reason);
  b.Suffix(failed, "unplug me");
  b.Note(waiting, "identifying");
  b.Note(status, "skipped: a TQ-650; this firmware is for the TQ");
  b.Suffix(status, "unplug me");
  b.Footer({"Totals: 0 updated, 1 failed, 0 up to date, 1 skipped"}, {"0 upd, 1 failed, 0 current, 1 skipped"});
  for (int columns : {120, 60, 40}) {
    rig.Columns = columns;
    const auto lines = b.Lines(columns);
    for (const std::string& l : lines) {
      EXPECT_LT(DisplayWidth(l), static_cast<std::size_t>(columns)) << columns << ": " << l;
    }
    // What a person needs most stays at every width: percent and time left, the outcome, "unplug me", and
    // the whole reason with its command, wrapped below a failed row where it does not fit beside it.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" %"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("~0:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("FAILED"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("unplug me"), std::string::npos) << lines[1];
    std::string below;
    std::size_t at = 2;
    for (; at < lines.size() && lines[at].rfind("    ", 0) == 0; ++at) below += lines[at].substr(4) + " ";
    EXPECT_EQ(below, reason + " ") << columns;
    ASSERT_EQ(lines.size(), at + 3) << columns;
    EXPECT_NE(lines[at + 1].find("unplug me"), std::string::npos) << lines[at + 1];
    // The totals in words where they fit, else in their short form, whole.
    EXPECT_EQ(lines[at + 2], columns == 40 ? "0 upd, 1 failed, 0 current, 1 skipped"
                                           : "Totals: 0 updated, 1 failed, 0 up to date, 1 skipped");
    if (columns == 120) {
      EXPECT_NE(lines[0].find("writing main controller"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("#---"), std::string::npos) << lines[0];
    }
  }
  // What reached the terminal: each redraw's lines fit the width it was drawn for.
  for (int columns : {120, 60, 40}) {
    rig.Out.str({});
    rig.Columns = columns;
    rig.Now += 1;
    b.Render();
    for (const std::string& l : ShownLines(rig.Out.str())) {
      EXPECT_LT(DisplayWidth(l), static_cast<std::size_t>(columns)) << columns << ": " << l;
    }
  }
}

// A run through every stage of an update and of a read-back at a real device's pace, drawn at each width: the
// percent column and the bar's width stay where they are, whatever the stage, while the percent grows with
// the share of the whole run done, waits included, and reaches 100 only with the outcome.
TEST(ProgressBoardTest, ColumnsStayPutAndThePercentFollowsTheWholeRun) {
  for (const bool readBack : {false, true}) {
    for (const int columns : {200, 90, 80, 60, 50, 40}) {
      const std::string what = (readBack ? "read-back at " : "update at ") + std::to_string(columns);
      BoardRig rig(TTerminalCaps{true, false, false});
      rig.Columns = columns;
      TProgressBoard& b = rig.Board;
      const std::size_t row = b.Add("100001");
      const std::size_t other = b.Add("USB QT0000012");  // a longer name than the column's least width
      b.Start(row);
      b.Start(other);
      const double t0 = rig.Now;
      double total = 0;
      for (const TUpdateStage s : StageSequence(readBack)) {
        const TStageModel& m = StageModels()[static_cast<std::size_t>(s)];
        total += m.WaitSeconds + m.TransferSeconds;
      }
      std::size_t percentColumn = std::string::npos;
      std::size_t barEnd = std::string::npos;
      int last = 0;
      for (const TUpdateStage s : StageSequence(readBack)) {
        const TStageModel& m = StageModels()[static_cast<std::size_t>(s)];
        b.Stage(row, s);
        b.Stage(other, s);
        constexpr int kSteps = 10;
        for (int k = 0; k < kSteps; ++k) {
          rig.Now += (m.WaitSeconds + m.TransferSeconds) / kSteps;
          const int p = m.FromPercent + (m.ToPercent - m.FromPercent) * (k + 1) / kSteps;
          b.Percent(row, p);
          b.Percent(other, p);
          const auto lines = b.Lines(columns);
          ASSERT_EQ(lines.size(), 2u) << what;
          const std::size_t pct = lines[0].find(" %");
          ASSERT_NE(pct, std::string::npos) << what << ": " << lines[0];
          if (percentColumn == std::string::npos) percentColumn = pct;
          EXPECT_EQ(pct, percentColumn) << what << ", " << StageText(s) << ": " << lines[0];
          EXPECT_EQ(lines[1].find(" %"), percentColumn) << what << ": " << lines[1];
          const std::size_t bar = lines[0].find(']');
          if (barEnd == std::string::npos) barEnd = bar;
          EXPECT_EQ(bar, barEnd) << what << ", " << StageText(s) << ": " << lines[0];
          const int shown = std::stoi(lines[0].substr(pct - 3, 3));
          EXPECT_GE(shown, last) << what << ": never back";
          EXPECT_LT(shown, 100) << what << ": not before the outcome";
          // The share of the run's time, within 10 points.
          EXPECT_NEAR(shown, 100 * (rig.Now - t0) / total, 10) << what << ", " << StageText(s);
          last = shown;
        }
      }
      b.Finish(row, true, "now V2.81");
      b.Finish(other, false, "did not come back");
      const auto lines = b.Lines(columns);
      EXPECT_NE(lines[0].find("100 %"), std::string::npos) << what << ": " << lines[0];
      EXPECT_EQ(lines[0].find(" %"), percentColumn) << what << ": " << lines[0];
      EXPECT_EQ(lines[1].find("100 %"), std::string::npos) << what << ": a failure is not complete: " << lines[1];
    }
  }
}

TEST(ProgressBoardTest, RedrawGoesBackOverLinesTheNarrowerTerminalReflowed) {
  BoardRig rig(TTerminalCaps{true, false, false});
  const std::size_t row = rig.Board.Add("100001");
  rig.Board.Start(row);
  rig.Board.Stage(row, TUpdateStage::ErasingAux);
  rig.Board.Percent(row, 55);
  rig.Columns = 120;
  rig.Board.Render();
  const std::size_t drawn = DisplayWidth(ShownLines(rig.Out.str()).back());
  ASSERT_GT(drawn, 80u);
  // 120 -> 40: the one line became three rows; 40 -> 40 (nothing changed): no redraw; -> 100: one row back.
  rig.Out.str({});
  rig.Columns = 40;
  rig.Board.Render();
  EXPECT_EQ(rig.Out.str().rfind("\x1b[" + std::to_string((drawn + 39) / 40) + "A", 0), 0u) << rig.Out.str();
  rig.Out.str({});
  rig.Board.Render();
  EXPECT_EQ(rig.Out.str(), "");
  rig.Out.str({});
  rig.Columns = 100;
  rig.Board.Render();
  EXPECT_EQ(rig.Out.str().rfind("\x1b[1A", 0), 0u) << rig.Out.str();
  // A short window gets a count of the rows that do not fit instead of lines it could not redraw.
  for (int k = 2; k <= 30; ++k) rig.Board.Add("1000" + std::to_string(k));
  rig.Rows = 10;
  const auto lines = rig.Board.Lines(100);
  rig.Out.str({});
  rig.Board.Render();
  EXPECT_EQ(ShownLines(rig.Out.str()).size(), 9u);
  EXPECT_NE(ShownLines(rig.Out.str()).back().find("and 22 more"), std::string::npos);
  EXPECT_EQ(lines.size(), 30u);  // Lines(): every row, as a tall window shows them
}

TEST(ProgressBoardTest, WithoutLiveTerminalPlainLinesAndNoEscapes) {
  BoardRig rig(TTerminalCaps{false, false, false});
  const std::size_t row = rig.Board.Add("100001");
  rig.Board.Start(row);
  rig.Board.Stage(row, TUpdateStage::WritingMain);
  for (int p = 0; p <= 25; ++p) {
    rig.Now += 1;
    rig.Board.Percent(row, p);
  }
  rig.Board.Stage(row, TUpdateStage::WaitingAux);
  // A wait moves no bytes: the owner's regular Render still reports its steps.
  for (int k = 0; k < 100; ++k) {
    rig.Now += 0.1;
    rig.Board.Render();
  }
  rig.Board.Finish(row, true, "now V2.81");
  rig.Board.Render();
  rig.Board.Footer({"Totals: 1 updated", "Plug in devices"});
  rig.Board.Footer({"Totals: 2 updated", "Plug in devices"});
  const std::string out = rig.Out.str();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0], "100001: 0 % starting (0:00)");
  EXPECT_EQ(lines[1], "100001: 0 % writing main controller (0:00)");
  // Each line a 10 % step of the whole run or a stage, rising, with the time left once the line's pace shows.
  std::regex step(R"(100001: (\d+) % ([a-z ]+) \((\d+:\d\d)(, ~\d+:\d\d left)?\))");
  int last = 0;
  int withLeft = 0;
  bool waitReported = false;
  for (std::size_t i = 2; i + 4 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, step)) << lines[i];
    const int percent = std::stoi(m[1]);
    EXPECT_GE(percent, last) << lines[i];
    EXPECT_LT(percent, 100) << lines[i];
    last = percent;
    withLeft += m[4].matched ? 1 : 0;
    waitReported = waitReported || m[2] == "waiting for the device to restart";
  }
  EXPECT_GE(withLeft, 2) << out;
  EXPECT_TRUE(waitReported) << out;
  EXPECT_EQ(lines[lines.size() - 4].rfind("100001: 100 % now V2.81 (0:3", 0), 0u) << out;
  EXPECT_EQ(lines[lines.size() - 3], "Totals: 1 updated");
  EXPECT_EQ(lines.back(), "Totals: 2 updated");
}

// The reports on standard output: fitted to an 80-column terminal (every line shorter, nothing lost but the
// optional columns, reasons wrapped), and the full lines in a pipe (width 0).
TEST(OutputTextTest, ListHistoryAndPlanFitATerminalAndStayWholeInAPipe) {
  std::vector<TListedDevice> devices;
  for (int k = 1; k <= 2; ++k) {
    TListedDevice d;
    d.Identified = k == 1;
    d.Data.Idx = k - 1;
    d.Data.SN = "QT00000" + std::to_string(k);
    d.Data.Name = "QUENTARIS TQ";
    d.Data.SNS = std::to_string(100000 + k);
    d.Data.Sw = "V02.80";
    d.Data.Hw = "V3.00";
    d.Entry.PortPath = "1-1." + std::to_string(k);
    devices.push_back(d);
  }
  THistoryEntry e;
  e.Time = "2026-12-15T07:14:24Z";
  e.FrontEnd = "cli";
  e.DeviceSerial = "100001";
  e.UsbSerial = "QT000001";
  e.VersionBefore = "V2.80";
  e.Outcome = "failure";
  e.FailedStep = "verify-aux";
  e.Detail = "verification of the auxiliary controller found a difference at address 0x00100 (the device's result "
             "code 11)";
  e.DurationSeconds = 27.25;
  TDeviceResult plan;
  plan.Device = devices[0];
  plan.Outcome = "would-update";
  plan.Message = "main controller 0x04000..0x3FFFF, then auxiliary controller 0x00000..0x01FFF (each written, "
                 "verified and restarted)";
  const TCarried carried{u"V2.81", true};
  for (const std::size_t width : {std::size_t{80}, std::size_t{0}}) {
    std::ostringstream out;
    WriteDeviceTable(out, devices, {}, carried, width);
    WriteHistoryText(out, {e}, width);
    WritePlanText(out, {plan}, carried, width);
    std::size_t widest = 0;
    std::string words;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) {
      widest = std::max(widest, DisplayWidth(l));
      words += l + " ";
    }
    // Whatever the width, the reasons are all there, word for word.
    std::string squeezed = std::regex_replace(words, std::regex(" +"), " ");
    EXPECT_NE(squeezed.find(e.Detail), std::string::npos) << out.str();
    EXPECT_NE(squeezed.find(plan.Message), std::string::npos) << out.str();
    EXPECT_NE(squeezed.find(width > 0 ? "not identified (command 37)" : "identification failed"), std::string::npos)
        << out.str();
    if (width > 0) {
      EXPECT_LT(widest, width) << out.str();
    } else {
      EXPECT_GT(widest, 100u) << out.str();
      EXPECT_NE(out.str().find("INDEX PORT     USB SERIAL  DESCRIPTION"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("cli    update 100001   QT000001   V2.80 -> ?"), std::string::npos) << out.str();
    }
  }
}

// The update at a pace against a real device's: each stage takes its known length, and after the stage's
// opening pause the bar reaches each percent as the transfer (and the pauses between blocks) cross it, as
// the programming steps report it.
struct Replay {
  std::vector<std::pair<double, double>> Samples;  // time, estimate (-1: none)
  double Total = 0;
};

Replay RunAtSpeed(double speed, bool readBack) {
  Replay r;
  TTimeLeft left;
  double t = 0;
  left.Start(At(t));
  for (const TUpdateStage stage : StageSequence(readBack)) {
    const TStageModel& m = StageModels()[static_cast<std::size_t>(stage)];
    left.Stage(stage, At(t));
    const double length = m.WaitSeconds + speed * m.TransferSeconds;
    const int range = m.ToPercent - m.FromPercent;
    constexpr int kSamples = 20;
    int reported = m.FromPercent;
    for (int k = 0; k < kSamples; ++k) {
      const double now = t + length * k / kSamples;
      const double f = std::clamp((now - t - m.LeadSeconds) / (length - m.LeadSeconds), 0.0, 1.0);
      for (; range > 0 && reported < m.FromPercent + static_cast<int>(f * range); ++reported) {
        const double crossed = t + m.LeadSeconds +
                               (length - m.LeadSeconds) * (reported + 1 - m.FromPercent) / static_cast<double>(range);
        left.Percent(reported + 1, At(crossed));
      }
      r.Samples.emplace_back(now, left.Left(At(now)).value_or(-1));
    }
    t += length;
  }
  r.Total = t;
  return r;
}

// The history document written as it is read is the very text of the whole document dumped at once.
TEST(HistoryJsonWriterTest, WritesWhatDumpWritesOfTheWholeDocument) {
  struct TCase {
    int Entries;
    std::vector<int> Skipped;
    std::string Path;
  };
  const TCase cases[] = {
      {0, {}, "/home/u/.local/state/quentaris/history.sqlite3"},
      {1, {}, "/x/history.sqlite3"},
      {0, {3}, "/x/history.sqlite3"},
      {40, {2, 6, 7}, "/a \"quoted\" \xff path/history.sqlite3"},
      {3, {1}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Entries) + " entries, " + std::to_string(c.Skipped.size()) + " skipped");
    const std::vector<THistoryEntry> entries = VariedAttempts(c.Entries);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) list.push_back(HistoryJson(e));
    const std::string whole =
        Dump(nlohmann::json{{"path", c.Path}, {"entries", list}, {"skipped_lines", c.Skipped}}, true) + "\n";
    std::ostringstream out;
    THistoryJsonWriter doc(out);
    for (const auto& e : entries) doc.Entry(e);
    doc.Path(c.Path);
    for (const int line : c.Skipped) doc.SkippedLine(line);
    doc.End();
    EXPECT_EQ(out.str(), whole);
  }
}

TEST(TimeLeftTest, KnownStageLengthsGiveTheTimeLeftAtAnySpeed) {
  for (const auto& [speed, readBack] : {std::pair{1.0, false}, std::pair{0.0, false}, std::pair{2.0, false},
                                        std::pair{1.0, true}, std::pair{0.5, true}}) {
    const Replay r = RunAtSpeed(speed, readBack);
    int shown = 0;
    for (const auto& [t, estimate] : r.Samples) {
      if (estimate < 0) {
        // Only until the first transfer has shown the line's speed.
        EXPECT_LT(t, 3.0) << "speed " << speed << (readBack ? " read-back" : "");
        continue;
      }
      ++shown;
      // Within 10 % of the whole update, or a second.
      EXPECT_NEAR(estimate, r.Total - t, std::max(1.0, 0.1 * r.Total)) << "speed " << speed << (readBack ? " read-back" : "") << " at " << t;
    }
    EXPECT_GT(shown, static_cast<int>(r.Samples.size()) * 7 / 10) << "speed " << speed << (readBack ? " read-back" : "");
  }
  // A wait that runs past its known length still says something is left, never a negative time.
  TTimeLeft left;
  left.Start(At(0));
  left.Stage(TUpdateStage::WritingMain, At(0));
  left.Percent(25, At(1));
  left.Stage(TUpdateStage::WaitingAux, At(1));
  ASSERT_TRUE(left.Left(At(100)).has_value());
  EXPECT_GT(*left.Left(At(100)), 0.0);
  EXPECT_FALSE(TTimeLeft{}.Left(At(0)).has_value());
}

TEST(EventWriterTest, EveryLineIsOneObjectWithTimeAndDevice) {
  std::ostringstream out;
  TEventWriter events(out, nullptr, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1781507664123)); });
  const TDeviceIds ids{"QT000001", "QUENTARIS TQ", "", "1-1.1"};
  const TDeviceIds known{"QT000001", "QUENTARIS TQ", "100001", ""};
  events.Arrived(ids);
  events.Stage(known, TUpdateStage::WritingMain, 0);
  for (int p : {0, 1, 1, 1, 2, 2, 3}) events.Progress(known, TUpdateStage::WritingMain, p);
  TDeviceResult r;
  r.Device.Data.SN = "QT000001";
  r.Outcome = "updated";
  events.Outcome(r, TCarried{u"V2.81", true});
  auto counts = std::map<std::string, int>{{"updated", 1}, {"failed", 0}};
  events.Summary(counts, 0);
  events.Left(known);
  std::istringstream in(out.str());
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  std::vector<std::string> kinds;
  for (const auto& j : lines) {
    kinds.push_back(j["event"]);
    EXPECT_EQ(j["time"], "2026-06-15T07:14:24.123Z") << j;
    if (j["event"] != "summary") {
      EXPECT_EQ(j["usb_serial"], "QT000001") << j;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"arrived", "stage", "progress", "progress", "progress", "progress",
                                             "outcome", "summary", "left"}));
  EXPECT_TRUE(lines[0]["device_serial"].is_null());
  EXPECT_EQ(lines[0]["usb_port"], "1-1.1");
  EXPECT_TRUE(lines[1]["usb_port"].is_null());
  EXPECT_EQ(lines[1]["device_serial"], "100001");
  EXPECT_EQ(lines[1]["stage"], "writing-main");
  EXPECT_EQ(lines[5]["percent"], 3);
  EXPECT_EQ(lines[7]["counts"]["updated"], 1);
}

}  // namespace
}  // namespace quentaris::cli
