// Prints how far the time-left estimate is from the time that was really left, stage by stage, for the
// demo device (answers at once) and for a device paced like the real line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CliCommon.h"
#include "HeadlessHost.h"
#include "LinkChoice.h"
#include "Progress.h"
#include "SimBus.h"
#include "TimeLeft.h"

using namespace quentaris;
using Clock = std::chrono::steady_clock;

namespace {

// One entry serves both kinds of event: with IsStage set only Stage carries meaning, otherwise
// only Percent does, and the other field holds a filler that the replay does not pass to the
// estimate.
struct TEvent {
  Clock::time_point At;
  bool IsStage;
  TUpdateStage Stage;
  int Percent;
};

// Records what the update shows, with the time; the waits are real.
class TRecordingUi : public HeadlessUi {
 public:
  // The base class takes the position first, and the event then stores what ProgressPosition()
  // reports, so the replay sees the value the UI holds and not the raw argument.
  void SetProgressPosition(int position) override {
    HeadlessUi::SetProgressPosition(position);
    Events.push_back({Clock::now(), false, TUpdateStage::Preparing, ProgressPosition()});
  }
  void StageChanged(TUpdateStage stage) override { Events.push_back({Clock::now(), true, stage, 0}); }
  std::vector<TEvent> Events;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool g_Trace = false;  // every sample as a line: time, stage, percent, estimate, time really left

// Runs one whole update in real time while the UI only records, then replays the events into a
// fresh estimate. The error can be worked out only afterwards, because the time really left needs
// the end of the run.
void Measure(const char* name, const std::shared_ptr<sim::SimBus>& bus) {
  TContext ctx;
  cli::PrepareContext(ctx, bus);
  TRecordingUi ui;
  ctx.Ui = &ui;
  std::vector<TListedDevice> listed;
  ListDevices(ctx, listed);
  TUpdateRequest request;
  // at() throws when no device was listed, so a bus without a device ends the run here instead of
  // measuring nothing.
  request.Chosen = listed.at(0).Data;
  request.Selected = listed.at(0).Data;
  request.BuildIsMobile = true;
  const Clock::time_point start = Clock::now();
  THeadlessUpdateHost host(ctx);
  const TUpdateOutcome out = RunUpdateSequence(ctx, host, request);
  const Clock::time_point end = Clock::now();
  ctx.Link.UsbClose(false);
  // ui is declared after ctx and so is destroyed before it; clearing the pointer keeps ctx from
  // holding a dead UI.
  ctx.Ui = nullptr;
  const double total = Seconds(end - start);
  std::printf("\n%s: update %s in %.1f s (the estimate's table expects %.1f s from a real device)\n", name,
              out.Ok ? "succeeded" : "FAILED", total, cli::TTimeLeft::Nominal());

  // Replay: the estimate every 100 ms, with the events that had come by then.
  struct TStat {
    // A negative Begin marks a stage that no sample fell into; the table leaves such a stage out.
    double Begin = -1;
    double End = 0;
    double SumAbs = 0;
    double SumSigned = 0;
    double MaxAbs = 0;
    int Samples = 0;
    int Unknown = 0;  // samples before the line's speed was known: no estimate shown
  };
  // Indexed by the numeric value of the stage, so kStageCount must exceed the highest TUpdateStage
  // value.
  std::vector<TStat> stats(cli::kStageCount);
  cli::TTimeLeft estimate;
  estimate.Start(start);
  std::size_t next = 0;
  TUpdateStage stage = TUpdateStage::Preparing;
  double allAbs = 0;
  int allSamples = 0;
  int allUnknown = 0;
  for (Clock::time_point t = start; t < end; t += std::chrono::milliseconds(100)) {
    // Events reach the estimate at the first tick after them but keep their own time: one at 0.14
    // s is fed in at the 0.2 s tick, stamped 0.14 s.
    for (; next < ui.Events.size() && ui.Events[next].At <= t; ++next) {
      const TEvent& e = ui.Events[next];
      if (e.IsStage) {
        estimate.Stage(e.Stage, e.At);
        stage = e.Stage;
      } else {
        estimate.Percent(e.Percent, e.At);
      }
    }
    TStat& s = stats[static_cast<std::size_t>(stage)];
    const double at = Seconds(t - start);
    if (s.Begin < 0) s.Begin = at;
    s.End = at;
    const std::optional<double> left = estimate.Left(t);
    if (!left) {
      // Samples without an estimate are only counted. They stay out of the error sums, so they do
      // not pull the means towards zero.
      ++s.Unknown;
      ++allUnknown;
      continue;
    }
    // Positive when the estimate is too long: 12 s shown with 10 s really left gives +2. The
    // signed mean shows a bias, the absolute one the size of the error.
    const double err = *left - Seconds(end - t);
    if (g_Trace) {
      std::printf("  %7.1f  %-34s %3d %%  estimate %6.1f s  really %6.1f s\n", at, cli::StageText(stage),
                  ui.Events[next > 0 ? next - 1 : 0].Percent, *left, Seconds(end - t));
    }
    s.SumAbs += std::fabs(err);
    s.SumSigned += err;
    s.MaxAbs = std::max(s.MaxAbs, std::fabs(err));
    ++s.Samples;
    allAbs += std::fabs(err);
    ++allSamples;
  }
  std::printf("%-34s %8s %8s %14s %13s %12s %12s\n", "stage", "from_s", "took_s", "mean_abs_err_s",
              "mean_err_s", "max_abs_err_s", "no_estimate_s");
  for (std::size_t k = 0; k < stats.size(); ++k) {
    const TStat& s = stats[k];
    if (s.Begin < 0) continue;
    // A stage may have only samples without an estimate; dividing by at least 1 prints zeros for
    // it.
    const int n = std::max(1, s.Samples);
    // Each sample stands for 0.1 s, so the last one's own tick is added: samples at 2.0 to 2.9 s
    // span 0.9 s but cover 1.0 s.
    std::printf("%-34s %8.1f %8.1f %14.2f %13.2f %12.2f %12.1f\n",
                cli::StageText(static_cast<TUpdateStage>(k)), s.Begin, s.End - s.Begin + 0.1, s.SumAbs / n,
                s.SumSigned / n, s.MaxAbs, s.Unknown * 0.1);
  }
  const int n = std::max(1, allSamples);
  std::printf("%-34s %8s %8.1f %14.2f   (%.1f %% of the update's length; no estimate for the first %.1f s)\n",
              "whole update", "", total, allAbs / n, 100.0 * allAbs / n / total, allUnknown * 0.1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / "quentaris-timeleft-bench";
  std::filesystem::create_directories(dir);
  // Set after dir was computed, because temp_directory_path may itself consult TEMP, and before
  // either run starts.
  setenv("TEMP", dir.c_str(), 1);
  const std::string which = argc > 1 ? argv[1] : "both";
  g_Trace = argc > 2 && std::string(argv[2]) == "trace";
  // A first argument other than both, demo or paced runs neither measurement.
  if (which == "both" || which == "demo") Measure("demo device (--simulate)", MakeSimulatedBus(1));
  if (which == "both" || which == "paced") {
    auto bus = std::make_shared<sim::SimBus>(sim::SimPacing{.RealTime = true});
    bus->Plug(sim::SimModel{});
    Measure("device paced like the real line (115200 baud, latency timer)", bus);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
