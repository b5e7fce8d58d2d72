// The station's command-line parts on their own: the plug schedule, the output queue, the session report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "OutputQueue.h"
#include "SimSchedule.h"
#include "StationReport.h"

namespace quentaris::cli {
namespace {

TListedDevice Identified(int k) {
  TListedDevice d;
  d.Identified = true;
  d.Data.SNS = std::to_string(100000 + k);
  d.Data.Sw = "V02.80";
  return d;
}

TEST(SimScheduleTest, ReadsTheScriptAndRefusesWhatItCannotRead) {
  std::istringstream good(
      "# comment\n"
      "0 plug 1\n"
      "2.5 plug 2 version=V2.81 battery=40   # same device type, newer firmware\n"
      "1 plug 3 variant=TQ-650 fault=aux-verify restart=0.5\n"
      "30 unplug 1\n"
      "\n"
      "31 stop\n");
  std::vector<TScheduleEvent> events;
  std::string error;
  ASSERT_TRUE(ParseSchedule(good, events, error)) << error;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].Device, 3);  // in order of time
  EXPECT_EQ(events[2].Properties.at("version"), "V2.81");
  EXPECT_EQ(events[3].Kind, TScheduleEvent::TKind::Unplug);
  EXPECT_EQ(events[4].Kind, TScheduleEvent::TKind::Stop);

  const char* bad[] = {"x plug 1",       "1 plug",           "1 plug 0",           "1 jump 1",
                       "1 plug 1 color=red", "1 plug 1 version=2.81", "1 unplug 1 battery=3", "-1 plug 1",
                       "1 stop now",     "1 plug 1 battery=101"};
  for (const char* line : bad) {
    std::istringstream in(std::string("0 plug 9\n") + line + "\n");
    EXPECT_FALSE(ParseSchedule(in, events, error)) << line;
    EXPECT_NE(error.find("line 2"), std::string::npos) << line << ": " << error;
  }

  // Played against a bus: the same device object comes back, with what was set on it.
  auto bus = std::make_shared<sim::SimBus>();
  TSimSchedule schedule(
      [] {
        std::istringstream in("0 plug 1 version=V2.79\n1 plug 2\n2 unplug 1\n3 plug 1 battery=5\n4 stop\n");
        std::vector<TScheduleEvent> e;
        std::string err;
        ParseSchedule(in, e, err);
        return e;
      }(),
      bus);
  EXPECT_FALSE(schedule.Apply(std::chrono::milliseconds(500)));
  ASSERT_EQ(bus->Devices().size(), 1u);
  const auto first = bus->Devices()[0];
  EXPECT_EQ(first->Model().UsbSerial, "QT000001");
  EXPECT_EQ(first->Model().SerialNo, 100001);
  EXPECT_EQ(first->Model().SwVer, 0x01B9);
  EXPECT_FALSE(schedule.Apply(std::chrono::milliseconds(2000)));
  ASSERT_EQ(bus->Devices().size(), 1u);
  EXPECT_EQ(bus->Devices()[0]->Model().UsbSerial, "QT000002");
  EXPECT_TRUE(schedule.Apply(std::chrono::seconds(10)));
  EXPECT_TRUE(schedule.Done());
  EXPECT_FALSE(schedule.Apply(std::chrono::seconds(11)));  // a stop is due once
  ASSERT_EQ(bus->Devices().size(), 2u);
  EXPECT_EQ(bus->Devices()[1], first);
  EXPECT_EQ(first->Model().Battery, 5);
  EXPECT_EQ(first->Model().SwVer, 0x01B9);
}

// A reader that stops reading: progress is dropped above the limit, everything else waits its turn and comes
// in order once the reader reads again; the writer never waits for the reader.
TEST(OutputQueueTest, ProgressIsDroppedWhileTheReaderStallsTheRestWaitsInOrder) {
  std::mutex gate;
  std::unique_lock stalled(gate);
  std::vector<std::string> read;
  TOutputQueue queue(
      [&](const std::string& chunk) {
        std::lock_guard wait(gate);
        read.push_back(chunk);
        return true;
      },
      100);
  EXPECT_TRUE(queue.Put("first\n", false));  // taken by the writer, which now waits for the reader
  for (int k = 0; k < 50; ++k) queue.Put("progress " + std::to_string(k) + "\n", true);
  EXPECT_TRUE(queue.Put("outcome\n", false));
  EXPECT_FALSE(queue.Put("progress late\n", true));
  EXPECT_TRUE(queue.Put("summary\n", false));
  EXPECT_GT(queue.Dropped(), 40u);
  EXPECT_FALSE(queue.Drain(std::chrono::steady_clock::now()));
  stalled.unlock();
  ASSERT_TRUE(queue.Drain(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  ASSERT_GE(read.size(), 3u);
  EXPECT_EQ(read.front(), "first\n");
  EXPECT_EQ(read[read.size() - 2], "outcome\n");
  EXPECT_EQ(read.back(), "summary\n");
  EXPECT_EQ(read.size() + queue.Dropped(), 54u);
}

// An output that keeps what it is given (the events file) on a disk that fills up in the middle of a line:
// the rest of that line is written first once the disk takes it again, so no line runs into another;
// progress is dropped and counted while writes fail, everything else waits; the backlog says why.
TEST(OutputQueueTest, AnOutputThatKeepsItsLinesFinishesATornLineFirst) {
  std::mutex gate;
  std::string disk;
  std::size_t room = 10;  // bytes the disk takes before it is full
  int failedWrites = 0;
  TOutputQueue::TKeep keep;
  keep.RetryEvery = std::chrono::milliseconds(5);
  keep.Sink = [&](std::string_view text) {
    std::lock_guard lock(gate);
    const std::size_t n = std::min(room, text.size());
    disk.append(text.substr(0, n));
    room -= n;
    if (n < text.size()) ++failedWrites;
    return n < text.size() ? TSinkResult{n, ENOSPC, false} : TSinkResult{n, 0, false};
  };
  TOutputQueue queue(std::move(keep));
  EXPECT_TRUE(queue.Put("{\"event\":\"outcome\",\"n\":1}\n", false));
  // Each line is put once the last one was tried, as the station's events come.
  const auto failed = [&] {
    std::lock_guard lock(gate);
    return failedWrites > 0;
  };
  while (!failed()) std::this_thread::yield();
  const TOutputQueue::TBacklog b = queue.Backlog();
  EXPECT_EQ(b.Error, ENOSPC);
  EXPECT_EQ(b.Kept, 1u);
  EXPECT_FALSE(queue.Put("{\"event\":\"progress\"}\n", true));
  EXPECT_TRUE(queue.Put("{\"event\":\"outcome\",\"n\":2}\n", false));
  EXPECT_EQ(queue.Backlog().Kept, 2u);
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_FALSE(queue.Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(30)));
  {
    std::lock_guard lock(gate);
    room = 1000;
  }
  ASSERT_TRUE(queue.Drain(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(disk, "{\"event\":\"outcome\",\"n\":1}\n{\"event\":\"outcome\",\"n\":2}\n");
  EXPECT_EQ(queue.Backlog().Error, 0);
  EXPECT_EQ(queue.Backlog().Kept, 0u);
  EXPECT_TRUE(queue.Put("{\"event\":\"progress\"}\n", true));  // taken again once writes work
}

// A write that never returns (a stalled disk) holds no close: the writer is left behind, and says so.
TEST(OutputQueueTest, AClosedQueueLeavesAWriterBlockedOnAStalledOutput) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  TOutputQueue::TKeep keep;
  keep.Sink = [released](std::string_view text) {
    released.wait();
    return TSinkResult{text.size(), 0, false};
  };
  auto queue = std::make_unique<TOutputQueue>(std::move(keep));
  queue->Put("summary\n", false);
  while (queue->Backlog().Blocked == std::chrono::steady_clock::duration{}) std::this_thread::yield();
  EXPECT_EQ(queue->Backlog().Kept, 1u);
  EXPECT_FALSE(queue->Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(queue->Close(true));
  queue.reset();
  release->set_value();  // the thread left behind ends on its own state
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // before the process ends, for the leak check
}

// A long report keeps pace with its reader: the writer's wait for room ends once the reader has taken what
// was queued, and at once when nobody reads any more.
TEST(OutputQueueTest, AWriterWaitingForRoomGoesOnAsTheReaderReadsAndStopsWhenItIsGone) {
  std::mutex gate;
  std::unique_lock stalled(gate);
  std::vector<std::string> read;
  TOutputQueue queue([&](const std::string& chunk) {
    std::lock_guard wait(gate);
    read.push_back(chunk);
    return true;
  });
  EXPECT_TRUE(queue.WaitBelow(1000));  // room already
  ASSERT_TRUE(queue.Put(std::string(1000, 'a'), false));
  ASSERT_TRUE(queue.Put(std::string(1000, 'b'), false));
  std::atomic<bool> through{false};
  std::thread writer([&] {
    EXPECT_TRUE(queue.WaitBelow(0));
    through = true;
  });
  EXPECT_FALSE(through.load());  // the reader has taken nothing yet
  stalled.unlock();
  writer.join();
  EXPECT_TRUE(through.load());
  EXPECT_EQ(read.size(), 2u);  // everything queued was read when the wait ended

  TOutputQueue gone([](const std::string&) { return false; });
  gone.Put("nobody reads this\n", false);
  EXPECT_FALSE(gone.WaitBelow(0));
}

class StationReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = std::filesystem::path(::testing::TempDir()) /
          (std::string("quentaris-report-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
    Ok.Device = Identified(1);
    Ok.Device.Data.SN = "QT000001";
    Ok.Device.Data.Name = "QUENTARIS TQ";
    Ok.Outcome = "updated";
    Ok.Ran = true;
    Ok.Update.Ok = true;
    Ok.Update.BackAfterAux = true;
    Ok.Update.SwAfter = "V02.81";
    Ok.Message = "now V2.81";
    Odd = Ok;
    Odd.Outcome = "failed";
    Odd.Update.Ok = false;
    Odd.Update.BackAfterAux = false;
    Odd.Message = "a \"quoted\" reason, with a comma\nand a line break";
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The report's attempts' outcomes and (JSON) its counts, from the file.
  static std::vector<std::string> Outcomes(const std::string& path, nlohmann::json* counts = nullptr) {
    std::vector<std::string> outcomes;
    if (path.ends_with(".json")) {
      const auto doc = nlohmann::json::parse(Text(path));
      for (const auto& a : doc["attempts"]) outcomes.push_back(a["outcome"]);
      if (counts != nullptr) *counts = doc["counts"];
      return outcomes;
    }
    std::vector<std::vector<std::string>> records;
    EXPECT_TRUE(ParseCsv(Text(path), records));
    for (std::size_t k = 1; k < records.size(); ++k) outcomes.push_back(records[k].at(9));
    return outcomes;
  }

  // A close that has all the time a working disk needs.
  static std::chrono::steady_clock::time_point Soon() {
    return std::chrono::steady_clock::now() + std::chrono::minutes(1);
  }

  std::filesystem::path Dir;
  TDeviceResult Ok;
  TDeviceResult Odd;
};

TEST_F(StationReportTest, RowsAppendedAsTheyComeAndTheFileIsAlwaysWhole) {
  for (const char* name : {"r.csv", "r.json"}) {
    const std::string path = (Dir / name).string();
    {
      TStationReport report(path, TCarried{u"V2.81", true}, "2026-12-15T07:00:00.000Z");
      std::string error;
      ASSERT_EQ(report.Open(false, error), TStationReport::TOpen::Ok) << error;
      EXPECT_TRUE(Outcomes(path).empty()) << name;  // a whole, empty report from the start
      report.Add(Ok, "2026-12-15T07:01:00.000Z");
      report.Add(Odd, "2026-12-15T07:02:00.000Z");
      ASSERT_TRUE(report.Close(error, Soon())) << error;
    }
    nlohmann::json counts;
    EXPECT_EQ(Outcomes(path, &counts), (std::vector<std::string>{"updated", "failed"})) << name;
    const std::string text = Text(path);
    if (std::string(name).ends_with(".json")) {
      const auto doc = nlohmann::json::parse(text);
      EXPECT_EQ(doc["attempts"][0]["version_after"], "V2.81");
      EXPECT_TRUE(doc["attempts"][1]["version_after"].is_null());
      EXPECT_EQ(counts["failed"], 1);
      EXPECT_EQ(counts["updated"], 1);
      EXPECT_EQ(counts["refused"], 0);
      EXPECT_EQ(counts["not-started"], 0);
    } else {
      EXPECT_EQ(text.rfind("time,usb_serial,usb_port,description,device_serial,", 0), 0u) << text;
      EXPECT_NE(text.find(",V2.80,V2.81,V2.81,updated,0,none,0,now V2.81,"), std::string::npos) << text;
      EXPECT_NE(text.find("\"a \"\"quoted\"\" reason, with a comma\nand a line break\""), std::string::npos) << text;
    }
  }
  // Nothing but the two reports: no temporary file stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir), std::filesystem::directory_iterator()), 2);
}

// A report from an earlier session is never replaced: refused, or with append continued (rows stay, counts
// count on, its mode kept); a second station on the same report is refused while the first writes it.
TEST_F(StationReportTest, AnExistingReportIsRefusedOrContinuedAndOneStationAtATime) {
  for (const char* name : {"r.csv", "r.json"}) {
    const std::string path = (Dir / name).string();
    std::string error;
    {
      TStationReport first(path, TCarried{u"V2.81", true}, "2026-12-15T07:00:00.000Z");
      ASSERT_EQ(first.Open(false, error), TStationReport::TOpen::Ok) << error;
      first.Add(Ok, "2026-12-15T07:01:00.000Z");
      ASSERT_TRUE(first.Close(error, Soon())) << error;
    }
    ::chmod(path.c_str(), 0600);
    const std::string before = Text(path);
    TStationReport again(path, TCarried{u"V2.81", true}, "2026-12-16T07:00:00.000Z");
    EXPECT_EQ(again.Open(false, error), TStationReport::TOpen::Exists) << name;
    EXPECT_NE(error.find(path + " exists already; add --append"), std::string::npos) << error;
    EXPECT_EQ(Text(path), before);
    TStationReport next(path, TCarried{u"V2.81", true}, "2026-12-16T07:00:00.000Z");
    ASSERT_EQ(next.Open(true, error), TStationReport::TOpen::Ok) << error;
    TStationReport rival(path, TCarried{u"V2.81", true}, "2026-12-16T07:00:00.000Z");
    EXPECT_EQ(rival.Open(true, error), TStationReport::TOpen::Locked) << name;
    EXPECT_NE(error.find("being written by another station"), std::string::npos) << error;
    next.Add(Odd, "2026-12-16T07:01:00.000Z");
    next.Add(Ok, "2026-12-16T07:02:00.000Z");
    ASSERT_TRUE(next.Close(error, Soon())) << error;
    nlohmann::json counts;
    EXPECT_EQ(Outcomes(path, &counts), (std::vector<std::string>{"updated", "failed", "updated"})) << name;
    if (std::string(name).ends_with(".json")) {
      EXPECT_EQ(counts["updated"], 2);
      EXPECT_EQ(nlohmann::json::parse(Text(path))["started"], "2026-12-15T07:00:00.000Z");
    }
    EXPECT_EQ(next.Counts().at("updated"), 2) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A new report takes the mode the umask leaves.
  const mode_t old = ::umask(027);
  TStationReport fresh((Dir / "fresh.csv").string(), TCarried{u"V2.81", true}, "");
  std::string error;
  const auto opened = fresh.Open(false, error);
  ::umask(old);
  ASSERT_EQ(opened, TStationReport::TOpen::Ok) << error;
  struct stat st {};
  ASSERT_EQ(::stat((Dir / "fresh.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir), std::filesystem::directory_iterator()), 3);
}

// A disk that stops taking the report (here a file size limit) is said while the rows wait; once it takes
// them again, every row is there; one that never does fails the close, naming the report, not a temporary file.
TEST_F(StationReportTest, WriteFailuresAreSaidAndRowsWaitForTheDisk) {
  const std::string path = (Dir / "r.json").string();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::string error;
  {
    TStationReport report(path, TCarried{u"V2.81", true}, "2026-12-15T07:00:00.000Z");
    ASSERT_EQ(report.Open(false, error), TStationReport::TOpen::Ok) << error;
    rlimit small = saved;
    small.rlim_cur = std::filesystem::file_size(path) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    report.Add(Ok, "2026-12-15T07:01:00.000Z");
    report.Add(Odd, "2026-12-15T07:02:00.000Z");
    while (!report.Failing()) std::this_thread::yield();
    EXPECT_NE(report.LastError().find("cannot write the report " + path + ": "), std::string::npos) << report.LastError();
    EXPECT_TRUE(Outcomes(path).empty());  // still whole, the counts in their place
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    report.Add(Ok, "2026-12-15T07:03:00.000Z");
    ASSERT_TRUE(report.Close(error, Soon())) << error;
    EXPECT_FALSE(report.Failing());
  }
  EXPECT_EQ(Outcomes(path), (std::vector<std::string>{"updated", "failed", "updated"}));
  {
    const std::string csv = (Dir / "r.csv").string();
    TStationReport report(csv, TCarried{u"V2.81", true}, "");
    ASSERT_EQ(report.Open(false, error), TStationReport::TOpen::Ok) << error;
    rlimit small = saved;
    small.rlim_cur = std::filesystem::file_size(csv) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    report.Add(Ok, "2026-12-15T07:01:00.000Z");
    const bool closed = report.Close(error, std::chrono::steady_clock::now());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(closed);
    EXPECT_NE(error.find("cannot write the report " + csv + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("1 attempts missing"), std::string::npos) << error;
    EXPECT_TRUE(Outcomes(csv).empty());
  }
  ::signal(SIGXFSZ, SIG_DFL);
  // A report in a folder that is not there: the report's own name, not a temporary one.
  const std::string nowhere = (Dir / "missing" / "r.csv").string();
  TStationReport report(nowhere, TCarried{u"V2.81", true}, "");
  EXPECT_EQ(report.Open(false, error), TStationReport::TOpen::Failed);
  EXPECT_EQ(error, "cannot write the report " + nowhere + ": No such file or directory");
}

}  // namespace
}  // namespace quentaris::cli
