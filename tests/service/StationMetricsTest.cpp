// The station's metrics: what the counters and the histogram say, the text format as Prometheus' own tools read
// it, and a writer that a stalled file never lets hold the station.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ServiceKit.h"
#include "StationMetrics.h"

namespace quentaris::cli {
namespace {

using nlohmann::json;

class StationMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-metrics-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  TStationMetrics::TSettings Settings(const std::string& instance) {
    TStationMetrics::TSettings s;
    s.Path = (m_Dir / "station.prom").string();
    s.Instance = instance;
    s.CarriedVersion = "V2.81";
    s.Variant = "TQ";
    s.ProgramVersion = "1.2.3";
    s.MinInterval = std::chrono::milliseconds(0);
    s.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); };
    return s;
  }

  std::filesystem::path m_Dir;
};

TEST_F(StationMetricsTest, CountsOutcomesAndDurationsIntoTheirSeries) {
  TStationMetrics metrics(Settings("line-1"));
  ASSERT_EQ(metrics.StartError(), "");
  struct Observed {
    const char* Outcome;
    int Exit;
    bool Ran;
    double Seconds;
  };
  const Observed observed[] = {
      {"updated", 0, true, 5.0},    // on a bucket's bound: counted in it (le)
      {"updated", 0, true, 5.001},  // just above: the next bucket
      {"failed", 11, true, 0.5},
      {"failed", 5, false, 0.2},  // identification failed: no update ran, no duration
      {"up-to-date", 0, false, 0.0},
      {"updated", 0, true, 700},  // beyond the last bound: +Inf only
  };
  for (const Observed& o : observed) metrics.Outcome(o.Outcome, o.Exit, o.Ran, o.Seconds);
  metrics.Devices(3, 1);
  metrics.ReportWriteFailed();
  metrics.EventsDropped(7);
  ASSERT_TRUE(metrics.Finish());

  const auto samples = test::ParseMetrics(test::ReadFile(m_Dir / "station.prom"));
  const auto value = [&](const std::string& name, const test::TLabels& labels) {
    return test::SampleValue(samples, name, labels);
  };
  EXPECT_EQ(value("quentaris_station_attempts_total", {{"outcome", "updated"}, {"exit_code", "0"}}), 3);
  EXPECT_EQ(value("quentaris_station_attempts_total", {{"outcome", "failed"}, {"exit_code", "11"}}), 1);
  EXPECT_EQ(value("quentaris_station_attempts_total", {{"outcome", "failed"}, {"exit_code", "5"}}), 1);
  EXPECT_EQ(value("quentaris_station_attempts_total", {{"outcome", "skipped"}, {"exit_code", "0"}}), 0);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_bucket", {{"outcome", "updated"}, {"le", "2"}}), 0);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_bucket", {{"outcome", "updated"}, {"le", "5"}}), 1);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_bucket", {{"outcome", "updated"}, {"le", "10"}}), 2);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_bucket", {{"outcome", "updated"}, {"le", "600"}}), 2);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_bucket", {{"outcome", "updated"}, {"le", "+Inf"}}), 3);
  EXPECT_EQ(value("quentaris_station_update_duration_seconds_count", {{"outcome", "failed"}}), 1);
  EXPECT_DOUBLE_EQ(value("quentaris_station_update_duration_seconds_sum", {{"outcome", "updated"}}), 710.001);
  EXPECT_EQ(value("quentaris_station_devices_present", {}), 3);
  EXPECT_EQ(value("quentaris_station_devices_updating", {}), 1);
  EXPECT_EQ(value("quentaris_station_last_success_timestamp_seconds", {}), 1800000000);
  EXPECT_EQ(value("quentaris_station_report_write_failures_total", {}), 1);
  EXPECT_EQ(value("quentaris_station_events_dropped_total", {}), 7);
  EXPECT_EQ(value("quentaris_station_running", {}), 0);  // Finish wrote the last state
  EXPECT_EQ(value("quentaris_station_carried_firmware_info",
                  {{"carried_version", "V2.81"}, {"variant", "TQ"}, {"program_version", "1.2.3"}}),
            1);
  for (const test::TSample& s : samples) EXPECT_EQ(s.Labels.at("station"), "line-1") << s.Name;
}

TEST_F(StationMetricsTest, PrometheusOwnLinterAndParserReadTheTextWithAnyStationName) {
  // A name from a configuration file's name may hold what the format must escape.
  for (const std::string instance : {"a \"quoted\" back\\slash", "two\nlines", "ünï"}) {
    TStationMetricValues v;
    v.Instance = instance;
    v.CarriedVersion = "V2.81";
    v.Attempts[{"failed", 11}] = 2;
    v.Durations["updated"].Counts = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v.Durations["updated"].Sum = 1000.5;
    const std::string text = MetricsText(v);
    const test::TRun lint = test::RunWithInput({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(lint.Exit, 0) << instance << ": " << lint.Output << "\n" << text;
    const auto samples = test::ParseMetrics(text);
    EXPECT_EQ(test::SampleValue(samples, "quentaris_station_attempts_total",
                                {{"station", instance}, {"outcome", "failed"}, {"exit_code", "11"}}),
              2);
    EXPECT_EQ(test::SampleValue(samples, "quentaris_station_update_duration_seconds_count",
                                {{"station", instance}, {"outcome", "updated"}}),
              2);
  }
}

TEST_F(StationMetricsTest, AStalledFileNeverHoldsTheCallsAndTheEndIsBounded) {
  TStationMetrics::TSettings settings = Settings("line-1");
  TStationMetrics metrics(settings);
  ASSERT_EQ(metrics.StartError(), "");
  // The writer's next temporary file is a pipe nobody reads: its open blocks, as a write to a hung disk does.
  const std::string temp = settings.Path + "." + std::to_string(::getpid()) + ".tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  metrics.Outcome("updated", 0, true, 1.0);
  // The writer is now stuck; every further call returns (the test would hang here otherwise).
  for (int i = 0; i < 1000; ++i) {
    metrics.Outcome("updated", 0, true, 1.0);
    metrics.Devices(i % 3, i % 2);
  }
  EXPECT_EQ(metrics.Values().Attempts.at({"updated", 0}), 1001u);
  EXPECT_FALSE(metrics.Finish(std::chrono::milliseconds(200)));
  // Let the writer go: a reader releases its open; reading to the end lets it finish its write and end.
  const int fd = ::open(temp.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

TEST_F(StationMetricsTest, AFailedWriteIsToldOnceUntilAWriteWorksAgain) {
  TStationMetrics metrics(Settings("line-1"));
  ASSERT_EQ(metrics.StartError(), "");
  const std::filesystem::path kept = m_Dir.string() + "-kept";
  std::filesystem::rename(m_Dir, kept);  // the folder is gone
  metrics.Outcome("updated", 0, true, 1.0);
  // The writer's turn comes when it comes; the station asks on every pass.
  std::string warning;
  while ((warning = metrics.TakeWarning()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(warning.rfind("metrics not written: ", 0), 0u) << warning;
  metrics.Outcome("updated", 0, true, 1.0);
  metrics.Outcome("updated", 0, true, 1.0);
  EXPECT_EQ(metrics.TakeWarning(), "");
  std::filesystem::rename(kept, m_Dir);
  EXPECT_TRUE(metrics.Finish());
  EXPECT_NE(test::ReadFile(m_Dir / "station.prom").find("quentaris_station_attempts_total{station=\"line-1\","
                                                        "outcome=\"updated\",exit_code=\"0\"} 3"),
            std::string::npos);
}

TEST_F(StationMetricsTest, AFolderThatCannotTakeTheFileFailsTheStart) {
  TStationMetrics::TSettings settings = Settings("line-1");
  settings.Path = (m_Dir / "missing" / "station.prom").string();
  TStationMetrics metrics(settings);
  // It names the folder to mend, not the temporary file the program would have made there.
  EXPECT_EQ(metrics.StartError(), settings.Path + ": cannot write in its folder " +
                                      (m_Dir / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(metrics.Finish());
}

}  // namespace
}  // namespace quentaris::cli
