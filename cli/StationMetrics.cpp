// The station's metrics: counting, the Prometheus text format, and the file written beside the station's work.
#include "StationMetrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quentaris::cli {

namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // One pass over the input, so a backslash added for a quote is not escaped again: a"b becomes
    // a\"b.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `format` must take exactly one double. "%g" writes bucket bounds without trailing zeros; "%.3f"
// is for times and sums, since "%g" would round an epoch time to six digits.
std::string Number(double value, const char* format) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), format, value);
  return buf.data();
}

// Collects the text in call order: a Family call has to come before the samples of its name. The
// station label is escaped once in the constructor and then leads each sample, as in
// name{station="a",le="5"} 3.
class TText {
 public:
  explicit TText(const std::string& instance) : m_Station("station=\"" + LabelValue(instance) + "\"") {}

  void Family(const char* name, const char* type, const char* help) {
    m_Text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // labels: further label pairs, already escaped, each "name=\"value\"".
  void Sample(const std::string& name, const std::string& labels, const std::string& value) {
    m_Text += name + "{" + m_Station + (labels.empty() ? "" : "," + labels) + "} " + value + "\n";
  }
  [[nodiscard]] const std::string& Text() const { return m_Text; }

 private:
  std::string m_Station;
  std::string m_Text;
};

// write may take only part of the text, so the loop goes on from what is done and repeats
// interrupted calls. On a failed write errno is left for the caller.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The bounds must stay in ascending order: Outcome searches them with lower_bound and MetricsText
// adds the counts up along them. Histograms have one slot more than there are bounds, for longer
// durations. The array is static, so the span stays valid.
std::span<const double> DurationBuckets() {
  static constexpr std::array<double, 13> buckets{1, 2, 5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600};
  return buckets;
}

std::string MetricsText(const TStationMetricValues& v) {
  TText t(v.Instance);
  const auto count = [](std::uint64_t n) { return std::to_string(n); };

  t.Family("quentaris_station_attempts_total", "counter",
           "Devices the station finished with, by outcome and exit code (one report row each).");
  for (const auto& [key, n] : v.Attempts) {
    t.Sample("quentaris_station_attempts_total",
             "outcome=\"" + LabelValue(key.first) + "\",exit_code=\"" + std::to_string(key.second) + "\"", count(n));
  }

  t.Family("quentaris_station_update_duration_seconds", "histogram",
           "How long the updates the station ran took, by outcome.");
  const std::span<const double> bounds = DurationBuckets();
  for (const auto& [outcome, h] : v.Durations) {
    const std::string label = "outcome=\"" + LabelValue(outcome) + "\"";
    // Counts holds each bucket by itself, whereas the format wants running totals: 2, 1, 0 is
    // written as 2, 3, 3.
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds to write the +Inf bucket. A histogram with fewer slots counts
    // as zero for the rest.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      cumulative += i < h.Counts.size() ? h.Counts[i] : 0;
      const std::string le = i < bounds.size() ? Number(bounds[i], "%g") : "+Inf";
      std::string labels = label;
      labels += ",le=\"" + le + "\"";
      t.Sample("quentaris_station_update_duration_seconds_bucket", labels, count(cumulative));
    }
    t.Sample("quentaris_station_update_duration_seconds_sum", label, Number(h.Sum, "%.3f"));
    // After the loop the total includes the +Inf slot, so the count agrees with that bucket, as
    // the format requires.
    t.Sample("quentaris_station_update_duration_seconds_count", label, count(cumulative));
  }

  t.Family("quentaris_station_devices_present", "gauge", "Devices plugged in and known to the station.");
  t.Sample("quentaris_station_devices_present", "", std::to_string(v.Present));
  t.Family("quentaris_station_devices_updating", "gauge", "Devices being updated now.");
  t.Sample("quentaris_station_devices_updating", "", std::to_string(v.Updating));

  t.Family("quentaris_station_carried_firmware_info", "gauge",
           "The firmware this station updates devices to, and the program's version.");
  t.Sample("quentaris_station_carried_firmware_info",
           "carried_version=\"" + LabelValue(v.CarriedVersion) + "\",variant=\"" + LabelValue(v.Variant) +
               "\",program_version=\"" + LabelValue(v.ProgramVersion) + "\"",
           "1");

  t.Family("quentaris_station_last_success_timestamp_seconds", "gauge",
           "When the last update that succeeded ended, seconds since the epoch; 0 before the first one.");
  t.Sample("quentaris_station_last_success_timestamp_seconds", "", Number(v.LastSuccess, "%.3f"));

  t.Family("quentaris_station_report_write_failures_total", "counter", "Writes of the report that failed.");
  t.Sample("quentaris_station_report_write_failures_total", "", count(v.ReportWriteFailures));
  t.Family("quentaris_station_events_dropped_total", "counter",
           "Progress events dropped because their reader fell behind.");
  t.Sample("quentaris_station_events_dropped_total", "", count(v.EventsDropped));

  t.Family("quentaris_station_start_time_seconds", "gauge",
           "When this station process started, seconds since the epoch (counters start from 0 there).");
  t.Sample("quentaris_station_start_time_seconds", "", Number(v.StartTime, "%.3f"));
  t.Family("quentaris_station_running", "gauge", "1 while the station runs, 0 once it has ended.");
  t.Sample("quentaris_station_running", "", v.Running ? "1" : "0");
  return t.Text();
}

// Writes the whole text under a temporary name and renames it over `path`, so a reader finds
// either the old file or the new one, not half of one. The temporary file is in the same folder
// because rename cannot cross file systems.
bool WriteMetricsFile(const std::string& path, const std::string& text, std::string& error) {
  // This process's own temporary name: two stations given one path by mistake never write into each other's.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  // O_TRUNC clears what an earlier process with the same id may have left; O_NOFOLLOW makes the
  // open fail if the name is a symbolic link. Mode 0644, less the umask, lets a collector under
  // another user read the file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The temporary name is this program's own affair; what the user mends is the folder (missing, not
    // writable by the station's user).
    const int failure = errno;
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    error = path + ": cannot write in its folder " + folder + ": " + std::strerror(failure);
    return false;
  }
  // No fsync: the file is rewritten within seconds, and after a power cut the next station start writes it
  // whole again; an fsync per second would only wear the disk.
  const bool written = WriteAll(fd, text);
  // Kept here because close may change errno.
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  // The order matters: rename is reached only after a full write and a successful close, so an
  // incomplete file does not replace the last good one.
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(written && closed ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Owned jointly by the TStationMetrics object and its writer thread, so a writer that Finish gave
// up on still has valid state. Once the thread runs, Mutex guards the changing fields; Settings is
// not modified after the constructor and is read without it.
struct TStationMetrics::TShared {
  TSettings Settings;
  std::mutex Mutex;
  std::condition_variable Wake;
  TStationMetricValues Values;
  std::uint64_t Version = 1;  // bumped by every change; the first state is written at once
  // The Version that the last write attempt covered; a difference from Version means a change is
  // waiting.
  std::uint64_t Written = 0;
  bool Stop = false;
  bool Done = false;
  bool LastOk = true;
  std::string Warning;
};

TStationMetrics::TStationMetrics(TSettings settings) : m_Shared(std::make_shared<TShared>()) {
  // Outcome calls Now without testing it, so it has to be filled in here.
  if (!settings.Now) settings.Now = [] { return std::chrono::system_clock::now(); };
  TStationMetricValues& v = m_Shared->Values;
  v.Instance = settings.Instance;
  v.CarriedVersion = settings.CarriedVersion;
  v.Variant = settings.Variant;
  v.ProgramVersion = settings.ProgramVersion;
  v.StartTime = std::chrono::duration<double>(settings.Now().time_since_epoch()).count();
  // The outcomes a healthy station mostly gives exist from the start, so rates and ratios over them have a
  // series to work on before the first device.
  for (const char* outcome : {"updated", "up-to-date", "skipped"}) v.Attempts[{outcome, 0}] = 0;
  // 14 zeros for the 13 bounds, the last one for +Inf.
  v.Durations["updated"].Counts.assign(DurationBuckets().size() + 1, 0);
  m_Shared->Settings = std::move(settings);
  // The first state is written here, so a folder that cannot take the file fails the start, as the report.
  if (!WriteMetricsFile(m_Shared->Settings.Path, MetricsText(v), m_StartError)) {
    // No thread is started then: Finish returns this false at once and the destructor has nothing
    // to end.
    m_Shared->LastOk = false;
    return;
  }
  // Marks the first state as written, so the loop begins by waiting for the heartbeat instead of
  // writing the same text again.
  m_Shared->Written = m_Shared->Version;
  m_Writer = std::thread(WriterLoop, m_Shared);
}

// Destroying a std::thread that is still joinable ends the program; Finish either joins or
// detaches it.
TStationMetrics::~TStationMetrics() {
  if (m_Writer.joinable()) Finish();
}

// Sleeps until a write is due, copies the values under the lock, writes without it, then records
// the result. It ends after the one write that follows Stop.
void TStationMetrics::WriterLoop(const std::shared_ptr<TShared>& shared) {
  TShared& s = *shared;
  auto last = std::chrono::steady_clock::now();
  bool failing = false;
  std::unique_lock lock(s.Mutex);
  for (;;) {
    // Worked out anew after each wake-up. With MinInterval 1 s, Heartbeat 30 s and the last write
    // at 100 s, the next is due at 130 s; a change at 110 s moves that to 101 s, already past, so
    // it is written at once. Steady time keeps clock adjustments out of this.
    const auto due = last + (s.Version != s.Written ? s.Settings.MinInterval : s.Settings.Heartbeat);
    if (!s.Stop && std::chrono::steady_clock::now() < due) {
      s.Wake.wait_until(lock, due);
      continue;
    }
    // Read once, together with the copy. If Stop arrives during the write, this round counts as an
    // ordinary one and another follows, so the last text written says the station is not running.
    const bool stopping = s.Stop;
    // Formatting and disk work use this copy, so threads that count do not wait for a slow disk.
    TStationMetricValues copy = s.Values;
    if (stopping) copy.Running = false;
    // Belongs to the copy: a change made during the write raises s.Version above it and is still
    // seen as waiting afterwards.
    const std::uint64_t version = s.Version;
    lock.unlock();
    std::string error;
    const bool ok = WriteMetricsFile(s.Settings.Path, MetricsText(copy), error);
    lock.lock();
    // Only the first failure in a row leaves a warning; a success in between allows the next one.
    if (!ok && !failing) s.Warning = "metrics not written: " + error;
    failing = !ok;
    // Set after a failure too, so a failed write is tried again at the next change or heartbeat,
    // not every MinInterval.
    s.Written = version;
    s.LastOk = ok;
    last = std::chrono::steady_clock::now();
    if (stopping) {
      s.Done = true;
      s.Wake.notify_all();
      return;
    }
  }
}

// The caller must hold Mutex, which is not recursive and so is not taken here. notify_all is
// needed because Finish may wait on the same condition as the writer.
void TStationMetrics::Changed() {
  ++m_Shared->Version;
  m_Shared->Wake.notify_all();
}

// Each call counts one attempt; `seconds` is used only when `ran` is true, so a device that was
// not updated does not distort the durations.
void TStationMetrics::Outcome(const std::string& outcome, int exitCode, bool ran, double seconds) {
  std::lock_guard lock(m_Shared->Mutex);
  TStationMetricValues& v = m_Shared->Values;
  ++v.Attempts[{outcome, exitCode}];
  if (ran) {
    TStationMetricValues::THistogram& h = v.Durations[outcome];
    const std::span<const double> bounds = DurationBuckets();
    // Gives a histogram just created for a new outcome its zeroed slots; an existing one keeps its
    // counts.
    h.Counts.resize(bounds.size() + 1, 0);
    // 5 s lands in slot 2 (bound 5), 5.1 s in slot 3 (bound 10), and 700 s in slot 13, past the
    // last bound.
    const auto at = std::lower_bound(bounds.begin(), bounds.end(), seconds);  // le: the bound itself counts
    ++h.Counts[static_cast<std::size_t>(at - bounds.begin())];
    h.Sum += seconds;
  }
  if (outcome == "updated") {
    v.LastSuccess = std::chrono::duration<double>(m_Shared->Settings.Now().time_since_epoch()).count();
  }
  Changed();
}

void TStationMetrics::Devices(int present, int updating) {
  std::lock_guard lock(m_Shared->Mutex);
  TStationMetricValues& v = m_Shared->Values;
  // An unchanged pair does not raise Version, so repeated calls cause no extra writes.
  if (v.Present == present && v.Updating == updating) return;
  v.Present = present;
  v.Updating = updating;
  Changed();
}

void TStationMetrics::ReportWriteFailed() {
  std::lock_guard lock(m_Shared->Mutex);
  ++m_Shared->Values.ReportWriteFailures;
  Changed();
}

// `count` is what was dropped since the last call, not a running total: it is added.
void TStationMetrics::EventsDropped(std::uint64_t count) {
  if (count == 0) return;
  std::lock_guard lock(m_Shared->Mutex);
  m_Shared->Values.EventsDropped += count;
  Changed();
}

// Asks the writer for its last write and waits at most `wait` for it. True means that this write
// succeeded. Joining or detaching leaves no joinable thread, so a later call, such as the
// destructor's, does not wait again.
bool TStationMetrics::Finish(std::chrono::milliseconds wait) {
  if (!m_Writer.joinable()) return m_Shared->LastOk;
  std::unique_lock lock(m_Shared->Mutex);
  m_Shared->Stop = true;
  m_Shared->Wake.notify_all();
  if (!m_Shared->Wake.wait_for(lock, wait, [this] { return m_Shared->Done; })) {
    // The writer holds its own share of the state, so it may end whenever its write returns.
    lock.unlock();
    // A join could block for as long as the disk does.
    m_Writer.detach();
    return false;
  }
  const bool ok = m_Shared->LastOk;
  lock.unlock();
  // Done is set just before the writer returns, so this join is short.
  m_Writer.join();
  return ok;
}

std::string TStationMetrics::TakeWarning() {
  std::lock_guard lock(m_Shared->Mutex);
  // Reading empties the warning, so each one is handed out once.
  return std::exchange(m_Shared->Warning, std::string());
}

TStationMetricValues TStationMetrics::Values() const {
  std::lock_guard lock(m_Shared->Mutex);
  return m_Shared->Values;
}

}  // namespace quentaris::cli
