// The station's metrics for Prometheus: counters fed as things happen, written as a .prom file from a thread
// of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quentaris::cli {

// What the metrics say at one moment; the writer renders a copy, never the live one.
struct TStationMetricValues {
  std::string Instance;  // the "station" label of every series
  std::string CarriedVersion;
  std::string Variant;
  std::string ProgramVersion;
  double StartTime = 0;  // seconds since the epoch
  bool Running = true;
  // (outcome, exit code) -> attempts
  std::map<std::pair<std::string, int>, std::uint64_t> Attempts;
  // outcome -> cumulative counts per bucket (the last one is +Inf), and the sum of the observed seconds
  struct THistogram {
    std::vector<std::uint64_t> Counts;
    double Sum = 0;
  };
  std::map<std::string, THistogram> Durations;
  int Present = 0;
  int Updating = 0;
  double LastSuccess = 0;  // seconds since the epoch; 0 before the first success
  std::uint64_t ReportWriteFailures = 0;
  std::uint64_t EventsDropped = 0;
};

// The upper bounds of the duration histogram's buckets, seconds: an update takes about 30 s on the demo device,
// two minutes on a slow line. Constant storage without a destructor: a writer thread left behind by a stalled
// disk may still read it while the program ends.
std::span<const double> DurationBuckets();

// The Prometheus text format (version 0.0.4) of these values.
std::string MetricsText(const TStationMetricValues& v);

// Writes text to path atomically: a temporary file of this process beside it (not *.prom, so node_exporter
// skips it) is renamed over it. Readable by others: node_exporter runs as a user of its own. False (error
// set) on failure.
bool WriteMetricsFile(const std::string& path, const std::string& text, std::string& error);

// Every call only updates counters under a lock of its own, held for a few instructions; the file is written
// by its own thread, at most once per MinInterval after a change and at least once per Heartbeat (its time
// stamp, node_textfile_mtime_seconds, then shows that the station is alive). A disk that stalls holds only
// that thread.
class TStationMetrics {
 public:
  struct TSettings {
    std::string Path;
    std::string Instance;
    std::string CarriedVersion;
    std::string Variant;
    std::string ProgramVersion;
    std::chrono::milliseconds MinInterval{1000};
    std::chrono::milliseconds Heartbeat{30000};
    std::function<std::chrono::system_clock::time_point()> Now;  // tests; default the system clock
  };

  // Writes the first state at once; StartError() tells when that failed (then nothing more is written).
  explicit TStationMetrics(TSettings settings);
  ~TStationMetrics();
  TStationMetrics(const TStationMetrics&) = delete;
  TStationMetrics& operator=(const TStationMetrics&) = delete;

  // One device's outcome. seconds: how long its update ran, observed when ran (an update was attempted).
  void Outcome(const std::string& outcome, int exitCode, bool ran, double seconds);
  // After each look at the bus: devices known to the station, and those being updated.
  void Devices(int present, int updating);
  void ReportWriteFailed();
  void EventsDropped(std::uint64_t count);

  // The last state (not running) written; waits at most `wait` for the writer (a stalled disk must not keep
  // a stopping station). False when the last write failed or did not end in time.
  bool Finish(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  [[nodiscard]] TStationMetricValues Values() const;
  // Why the file could not be written, once per run of failed writes; empty when there is nothing new. The
  // station asks on its pass: the writer never calls out, so nothing it calls can outlive the station.
  std::string TakeWarning();
  [[nodiscard]] const std::string& StartError() const { return m_StartError; }

 private:
  struct TShared;
  static void WriterLoop(const std::shared_ptr<TShared>& shared);
  void Changed();

  std::shared_ptr<TShared> m_Shared;
  std::string m_StartError;
  std::thread m_Writer;
};

}  // namespace quentaris::cli
