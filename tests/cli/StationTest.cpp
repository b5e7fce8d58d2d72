// quentaris-cli station against simulated devices on a plug schedule, in the station's virtual time; and the
// real program ended by SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "CliApp.h"
#include "FlakyListing.h"
#include "HistoryStore.h"
#include "Journal.h"
#include "SimBus.h"
#include "StationReport.h"
#include "UpdateRun.h"

namespace quentaris::cli {
namespace {

using nlohmann::json;

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            (std::string("quentaris-station-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    setenv("XDG_STATE_HOME", m_Dir.c_str(), 1);
    setenv("TEMP", m_Dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::string Schedule(const std::string& text) {
    std::string path = (m_Dir / "schedule.txt").string();
    std::ofstream(path) << text;
    return path;
  }

  // The station's passes and the schedule in virtual time; each pass waits for the jobs it started.
  int Run(const std::vector<std::string>& args, std::shared_ptr<ILinkBackend> backend = nullptr) {
    Out.str({});
    Err.str({});
    TCliEnv env;
    env.Out = &Out;
    env.Err = &Err;
    env.In = &In;
    env.Backend = backend ? std::move(backend) : std::shared_ptr<ILinkBackend>(Bus);
    env.WatchClock = quentaris::test::FastWatchClock();
    env.QuickWaits = true;
    env.Interrupts = &Interrupts;
    env.Programming = &Programming;
    env.LinkEnv = LinkEnv;
    env.JournalSend = [this, gate = JournalGate](const std::vector<std::string>& fields, std::string&) {
      // A journal that takes nothing until the test lets it.
      if (gate.valid()) gate.wait();
      std::lock_guard lock(m_JournalMutex);
      m_Journal.push_back(fields);
      return true;
    };
    env.StationLockstep = true;
    env.StationClock =
        TClockSleep{[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(VirtualMs.load())); },
                    [this](std::chrono::milliseconds d) { VirtualMs += d.count(); }};
    return RunCli(args, env);
  }

  // The journal records sent so far, each as its fields.
  std::vector<std::vector<std::string>> Journal() {
    std::lock_guard lock(m_JournalMutex);
    return m_Journal;
  }

  // The attempts a history store holds (none when it was never made).
  static std::vector<THistoryEntry> Attempts(const std::filesystem::path& store) {
    std::vector<THistoryEntry> entries;
    std::string error;
    if (const auto opened = THistoryStore::Open(store.string(), error, false)) opened->Read(entries, error);
    EXPECT_EQ(error, "") << store;
    return entries;
  }
  std::filesystem::path RealHistory() const { return m_Dir / "quentaris" / "history.sqlite3"; }
  std::filesystem::path SimulatedHistory() const {
    return m_Dir / "quentaris" / "simulated" / "history.sqlite3";
  }

  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream in(Out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    return lines;
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::ostringstream Out;
  std::ostringstream Err;
  std::istringstream In;
  std::atomic<int> Interrupts{0};
  std::atomic<bool> Programming{false};
  std::atomic<int64_t> VirtualMs{3600000};
  const char* LinkEnv = nullptr;  // QUENTARIS_LINK as the program sees it
  std::shared_future<void> JournalGate;  // valid: the journal takes a record only once it is ready
  std::filesystem::path m_Dir;

 private:
  std::mutex m_JournalMutex;
  std::vector<std::vector<std::string>> m_Journal;
};

// A device of the demo's kind: older firmware than the carried one.
sim::SimModel Older(int k) {
  sim::SimModel m;
  char usb[16];
  std::snprintf(usb, sizeof usb, "QT%06d", k);
  m.UsbSerial = usb;
  m.SerialNo = 100000 + k;
  m.SwVer = 0x01C0;
  m.SwVerAfterUpdate = 0x01C1;
  m.RestartTime = std::chrono::milliseconds(300);
  return m;
}

bool HasField(const std::vector<std::string>& fields, const std::string& field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

TEST_F(StationTest, EveryDevicePluggedInGetsWhatItNeedsOncePerPlug) {
  const std::string schedule = Schedule(
      "0 plug 1 restart=0.3\n"  // the watch's time runs ten times faster, the device's restart does not
      "0 plug 2 version=V2.81\n"
      "0 plug 3 variant=TQ-650\n"
      "0 plug 4 fault=aux-verify restart=0.3\n"
      "1 plug 5 battery=5\n"
      "2 unplug 1\n"
      "2 unplug 4\n"
      "3 plug 1\n"  // the same device again: now up to date
      "3 plug 4 fault=none\n"  // its update did not finish: updated again, though its main reports V2.81
      "3 plug 6 version=V2.82\n"
      "5 stop\n");
  const std::string report = (m_Dir / "report.csv").string();
  const int exit = Run({"--simulate", "station", "--schedule", schedule, "--jobs", "2", "--events", "--report", report});
  EXPECT_EQ(exit, ExitAuxVerify) << Err.str();

  // Each device by its USB serial number: arrivals, departures, outcomes in order.
  std::map<std::string, std::vector<std::string>> seen;
  json summary;
  for (const json& e : Lines()) {
    if (e["event"] == "summary") {
      summary = e;
      continue;
    }
    const std::string what = e["event"] == "outcome" ? "outcome:" + e["outcome"].get<std::string>()
                                                     : e["event"].get<std::string>();
    if (what == "stage" || what == "progress") continue;
    seen[e["usb_serial"]].push_back(what);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen["QT000001"], (V{"arrived", "outcome:updated", "left", "arrived", "outcome:up-to-date"}));
  EXPECT_EQ(seen["QT000002"], (V{"arrived", "outcome:up-to-date"}));
  EXPECT_EQ(seen["QT000003"], (V{"arrived", "outcome:skipped"}));
  EXPECT_EQ(seen["QT000004"], (V{"arrived", "outcome:failed", "left", "arrived", "outcome:updated"}));
  EXPECT_EQ(seen["QT000005"], (V{"arrived", "outcome:skipped"}));
  EXPECT_EQ(seen["QT000006"], (V{"arrived", "outcome:skipped"}));
  EXPECT_EQ(summary["counts"], json({{"updated", 2}, {"up-to-date", 2}, {"skipped", 3}, {"refused", 0},
                                     {"failed", 1}, {"interrupted", 0}, {"not-started", 0}}));
  EXPECT_EQ(summary["exit_code"], ExitAuxVerify);

  // Programmed once per plug: two restarts for the update of device 1; device 4 failed and was finished after
  // its replug; the others were not touched.
  std::map<std::string, int> restarts;
  for (const auto& dev : Bus->Devices()) restarts[dev->Model().UsbSerial] = dev->Restarts();
  EXPECT_EQ(restarts["QT000001"], 2);
  EXPECT_GE(restarts["QT000004"], 3);
  for (const auto& dev : Bus->Devices()) {
    if (dev->Model().UsbSerial == "QT000004") {
      EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
    }
  }
  for (const char* untouched : {"QT000002", "QT000003", "QT000005", "QT000006"}) {
    EXPECT_EQ(restarts[untouched], 0) << untouched;
  }
  EXPECT_EQ(Bus->OpenPorts(), 0);

  // The report has one row per attempt, as written on the last change.
  std::ifstream in(report);
  std::vector<std::string> rows;
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.find(",updated,0,none,0,now V2.81,") != std::string::npos; }),
            2);
  EXPECT_FALSE(std::filesystem::exists(report + ".tmp"));
}

// Every device that arrives gets an outcome, a report row and a count: one unplugged while it waited for its
// turn is not started; one whose update gave up waiting for it after its restart and that is then
// reconnected, as the message asks, is a new arrival and is finished.
TEST_F(StationTest, EveryDeviceThatArrivesGetsAnOutcome) {
  using V = std::vector<std::string>;
  struct Case {
    const char* What;
    const char* Schedule;
    int Exit;
    V Story;           // of QT000002 or, without it, QT000001: arrivals, departures, outcomes
    const char* Says;  // in the first outcome's message
    std::map<std::string, int> Counts;
  };
  const Case cases[] = {
      {"unplugged before its turn",
       // Two devices, one job: the second, plugged in once the first was identified, waits for its turn while
       // the first is updated (each pass of the station's waits for its jobs), and is unplugged meanwhile.
       "0 plug 1 restart=0.3\n0.25 plug 2\n0.5 unplug 2\n4 stop\n",
       ExitInterrupted,
       V{"arrived", "outcome:not-started", "left"},
       "not started: unplugged before its turn",
       {{"updated", 1}, {"not-started", 1}}},
      {"reconnected after it did not come back",
       // Within the 20 s a restart would get: its update gave up waiting already.
       "0 plug 1 fault=never-back restart=0.3\n2 unplug 1\n3 plug 1 fault=none\n8 stop\n",
       ExitNotBack,
       V{"arrived", "outcome:failed", "left", "arrived", "outcome:updated"},
       "reconnect the device and run",
       {{"updated", 1}, {"failed", 1}}},
  };
  for (const Case& c : cases) {
    Bus = std::make_shared<sim::SimBus>();
    const std::string report = (m_Dir / "report.csv").string();
    std::filesystem::remove(report);
    const int exit =
        Run({"--simulate", "station", "--schedule", Schedule(c.Schedule), "--events", "--report", report});
    EXPECT_EQ(exit, c.Exit) << c.What << ": " << Err.str();
    std::map<std::string, V> seen;
    std::map<std::string, std::string> said;
    json summary;
    for (const json& e : Lines()) {
      if (e["event"] == "summary") summary = e;
      if (e["event"] != "arrived" && e["event"] != "left" && e["event"] != "outcome") continue;
      const std::string usb = e["usb_serial"];
      if (e["event"] == "outcome") {
        seen[usb].push_back("outcome:" + e["outcome"].get<std::string>());
        if (said[usb].empty()) said[usb] = e["message"];
      } else {
        seen[usb].push_back(e["event"]);
      }
    }
    const std::string usb = seen.count("QT000002") > 0 ? "QT000002" : "QT000001";
    EXPECT_EQ(seen[usb], c.Story) << c.What;
    EXPECT_NE(said[usb].find(c.Says), std::string::npos) << c.What << ": " << said[usb];
    json counts = {{"updated", 0}, {"up-to-date", 0},  {"skipped", 0},    {"refused", 0},
                   {"failed", 0},  {"interrupted", 0}, {"not-started", 0}};
    for (const auto& [outcome, n] : c.Counts) counts[outcome] = n;
    EXPECT_EQ(summary["counts"], counts) << c.What;
    // One report row per outcome, each device's with its outcome.
    std::ifstream in(report);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    int outcomes = 0;
    for (const auto& [outcome, n] : c.Counts) outcomes += n;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(outcomes) + 1) << c.What;
    for (const auto& [outcome, n] : c.Counts) {
      EXPECT_EQ(std::count_if(
                    rows.begin(), rows.end(),
                    [&](const std::string& r) { return r.find("," + outcome + ",") != std::string::npos; }),
                n)
          << c.What << ": " << outcome;
    }
  }
  // The device reconnected was finished: its auxiliary controller holds the carried image.
  for (const auto& dev : Bus->Devices()) EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
}

// Restarts of a station that continues its report (the unit's --append) with devices still plugged in: a
// device whose last row, from before the restart, has it up to date at the same version gets no second row;
// any other device at the first look, and every device plugged in while the station runs, gets its row as
// ever.
TEST_F(StationTest, ARestartAddsNoSecondUpToDateRowForADeviceStillPluggedIn) {
  // The report's rows, in order, as "usb_serial outcome".
  const auto rowsOf = [](const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> rows;
    if (path.ends_with(".json")) {
      const json doc = json::parse(text, nullptr, false);
      if (!doc.is_object() || !doc["attempts"].is_array()) return std::vector<std::string>{"not a report"};
      for (const json& row : doc["attempts"])
        rows.push_back(row["usb_serial"].get<std::string>() + " " + row["outcome"].get<std::string>());
    } else {
      std::vector<std::vector<std::string>> records;
      if (!ParseCsv(text, records)) return std::vector<std::string>{"not a report"};
      for (std::size_t k = 1; k < records.size(); ++k) rows.push_back(records[k][1] + " " + records[k][9]);
    }
    return rows;
  };
  using V = std::vector<std::string>;
  struct Start {
    const char* Schedule;
    int UpToDate;  // in the run's own totals
    V Added;       // rows this run adds to the report
  };
  const Start runs[] = {
      {"0 plug 1 version=V2.81\n0 plug 2 restart=0.3\n2 stop\n", 1,
       V{"QT000001 up-to-date", "QT000002 updated"}},
      // Restarted: 1 was up to date already, 2 was updated and is up to date now, 3 is new; 1 is unplugged
      // and plugged in again while the station runs, a new plug.
      {"0 plug 1 version=V2.81\n0 plug 2 version=V2.81\n0 plug 3 version=V2.81\n1 unplug 1\n1.5 plug 1\n3 "
       "stop\n",
       4, V{"QT000002 up-to-date", "QT000003 up-to-date", "QT000001 up-to-date"}},
      // Restarted again: 1 and 2 are up to date as their last rows say; 3 got newer firmware meanwhile.
      {"0 plug 1 version=V2.81\n0 plug 2 version=V2.81\n0 plug 3 version=V2.82\n2 stop\n", 2,
       V{"QT000003 skipped"}},
  };
  for (const char* ending : {".csv", ".json"}) {
    const std::string report = (m_Dir / (std::string("report") + ending)).string();
    V expected;
    std::vector<std::size_t> bounds{0};  // where each run's rows begin
    for (const Start& run : runs) {
      Bus = std::make_shared<sim::SimBus>();
      const int exit = Run({"--simulate", "station", "--schedule", Schedule(run.Schedule), "--events",
                            "--report", report, "--append"});
      EXPECT_EQ(exit, ExitOk) << ending << " " << run.Schedule << Err.str();
      const std::vector<json> lines = Lines();
      ASSERT_FALSE(lines.empty()) << ending;
      EXPECT_EQ(lines.back()["counts"]["up-to-date"], run.UpToDate) << ending << " " << run.Schedule;
      // The devices at a first look get their outcomes in any order: each run's rows are compared as a set.
      V added = run.Added;
      std::sort(added.begin(), added.end());
      expected.insert(expected.end(), added.begin(), added.end());
      bounds.push_back(expected.size());
      V rows = rowsOf(report);
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const auto at = [&rows](std::size_t i) {
          return rows.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows.size()));
        };
        std::sort(at(bounds[k]), at(bounds[k + 1]));
      }
      EXPECT_EQ(rows, expected) << ending << " " << run.Schedule;
    }
  }
}

TEST_F(StationTest, CtrlCStopsEveryRunningDeviceAtItsNextSafePoint) {
  // Three devices, two jobs: the third waits for its turn. The stop at 60 s only ends a run whose press failed.
  const std::string schedule =
      Schedule("0 plug 1 restart=0.3\n0 plug 2 restart=0.3\n0 plug 3 restart=0.3\n60 stop\n");
  std::atomic<bool> ended{false};
  // Pressed once two updates have begun: each device answered the update's own identification (the second
  // command 37 it received; the station's look at it was the first).
  const auto updatingTwo = [this] {
    const auto devices = Bus->Devices();
    return std::count_if(devices.begin(), devices.end(), [](const auto& d) {
             const auto frames = d->FrameLog();
             return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f[3] == 37; }) >= 2;
           }) == 2;
  };
  std::thread presser([&] {
    while (!ended && !updatingTwo()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++Interrupts;
  });
  const int exit = Run({"--json", "--simulate", "station", "--schedule", schedule, "-j", "2"});
  ended = true;
  presser.join();
  EXPECT_EQ(exit, ExitInterrupted) << Err.str();
  const json doc = json::parse(Out.str());
  // The third one's turn never came: it is there all the same, not started.
  ASSERT_EQ(doc["devices"].size(), 3u) << doc.dump(1);
  // Stopped at a safe point: before either controller, never inside one.
  std::map<std::string, std::string> said;
  for (const json& d : doc["devices"]) {
    if (d["outcome"] == "not-started") {
      EXPECT_EQ(d["message"], "not started: the station stopped before its turn") << d;
      continue;
    }
    EXPECT_EQ(d["outcome"], "interrupted") << d;
    said[d["usb_serial"]] = d["message"];
  }
  EXPECT_EQ(doc["counts"]["interrupted"], 2);
  EXPECT_EQ(doc["counts"]["not-started"], 1);
  EXPECT_NE(Err.str().find("Running updates stop at their next safe point"), std::string::npos) << Err.str();
  EXPECT_NE(Err.str().find("not started: the station stopped before its turn"), std::string::npos) << Err.str();
  for (const auto& dev : Bus->Devices()) {
    const std::string usb = dev->Model().UsbSerial;
    const auto aux = dev->AuxFlash();
    EXPECT_TRUE(std::all_of(aux.begin(), aux.end(), [](uint8_t b) { return b == 0xFF; })) << usb;
    if (said[usb].empty()) {
      // The one whose turn never came (identification finished in any order): only identified.
      const auto frames = dev->FrameLog();
      EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f[3] == 37; })) << usb;
      EXPECT_EQ(dev->Restarts(), 0) << usb;
    } else if (said[usb].rfind("interrupted before the auxiliary controller; run update again", 0) == 0) {
      EXPECT_EQ(dev->Restarts(), 1) << usb;
    } else {
      EXPECT_EQ(said[usb], "interrupted before the main controller; nothing was programmed") << usb;
      EXPECT_EQ(dev->Restarts(), 0) << usb;
    }
  }
  EXPECT_EQ(Bus->OpenPorts(), 0);
}

TEST_F(StationTest, PortsTakeOnlyTheDevicesInThoseSockets) {
  // Simulated devices sit behind a hub, device N at port 1-1.N.
  const std::string schedule = Schedule("0 plug 1 restart=0.3\n0 plug 2 version=V2.81\n0 plug 3\n2 stop\n");
  ASSERT_EQ(Run({"--json", "--simulate", "station", "--schedule", schedule, "--port", "1-1.1", "--port", "1-1.2"}),
            ExitOk)
      << Err.str();
  const json doc = json::parse(Out.str());
  std::vector<std::string> ports;
  for (const json& d : doc["devices"]) ports.push_back(d["usb_port"]);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1.1", "1-1.2"}));
  for (const auto& dev : Bus->Devices()) {
    if (dev->Model().UsbSerial == "QT000003") {
      EXPECT_TRUE(dev->FrameLog().empty()) << "the device at 1-1.3 was opened";
    }
  }
  EXPECT_EQ(Run({"--json", "station", "--port", "1.2"}), ExitUsage);
}

// Every other listing fails: no device counts as unplugged by it, so none arrives twice, and the device whose
// update failed is not updated again while it stays plugged in.
TEST_F(StationTest, AFailedListingIsNoUnplug) {
  sim::SimModel older;
  older.UsbSerial = "QT000001";
  older.SerialNo = 100001;
  older.SwVer = 0x01C0;
  older.SwVerAfterUpdate = 0x01C1;
  older.RestartTime = std::chrono::milliseconds(300);
  sim::SimModel current = older;
  current.UsbSerial = "QT000002";
  current.SerialNo = 100002;
  current.SwVer = 0x01C1;
  Bus->Plug(older);
  Bus->Plug(current);
  // Six seconds of the station's time: many passes after both devices got their outcome.
  const int64_t start = VirtualMs.load();
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    while (!ended && VirtualMs.load() < start + 6000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++Interrupts;
  });
  const std::string report = (m_Dir / "report.csv").string();
  // Every other listing of the station's watch fails, as a driver's that cannot list for a moment.
  Run({"station", "--events", "--report", report},
      std::make_shared<test::FlakyListing>(Bus, [](int pass) { return pass % 2 == 1; }));
  ended = true;
  stopper.join();
  std::map<std::string, std::vector<std::string>> seen;
  for (const json& l : Lines()) {
    if (l["event"] == "arrived" || l["event"] == "left") seen[l["usb_serial"]].push_back(l["event"]);
    if (l["event"] == "outcome") seen[l["usb_serial"]].push_back("outcome:" + l["outcome"].get<std::string>());
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen["QT000001"], (V{"arrived", "outcome:updated"})) << Err.str();
  EXPECT_EQ(seen["QT000002"], (V{"arrived", "outcome:up-to-date"})) << Err.str();
  EXPECT_NE(Err.str().find("the driver could not list the USB devices"), std::string::npos) << Err.str();
  std::ifstream in(report);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'), 3);
}

// However the devices were chosen to be simulated (the options, the configuration file, QUENTARIS_LINK),
// their attempts stay out of the real history and their journal records are marked; a real link chosen over
// QUENTARIS_LINK=sim is real.
TEST_F(StationTest, SimulatedDevicesAreKeptApartHoweverTheyWereChosen) {
  const std::string conf = (m_Dir / "station-line1.conf").string();
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    const char* LinkEnv;  // QUENTARIS_LINK; null: unset
    const char* Config;   // the configuration file (--config); null: none
    bool Simulated;
  };
  const Case cases[] = {
      {"--simulate", {"--simulate", "station"}, nullptr, nullptr, true},
      {"--link sim", {"--link", "sim", "station"}, nullptr, nullptr, true},
      {"QUENTARIS_LINK=sim", {"station"}, "sim", nullptr, true},
      {"link = sim", {"station", "--config", conf}, nullptr, "link = sim\n", true},
      {"simulate = 1", {"station", "--config", conf}, nullptr, "jobs = 1\nsimulate = 1\n", true},
      {"link = ftdi over QUENTARIS_LINK=sim", {"station", "--config", conf}, "sim", "link = ftdi\n", false},
      {"--link ftdi over link = sim",
       {"--link", "ftdi", "station", "--config", conf},
       nullptr,
       "link = sim\n",
       false},
      {"QUENTARIS_LINK=sim and simulate = 0", {"station", "--config", conf}, "sim", "simulate = 0\n", true},
      {"a real link", {"station"}, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(m_Dir / "quentaris");
    std::filesystem::remove(conf);
    if (c.Config != nullptr) std::ofstream(conf) << c.Config;
    Bus = std::make_shared<sim::SimBus>();
    Bus->Plug(Older(1));
    LinkEnv = c.LinkEnv;
    const std::size_t recordsBefore = Journal().size();
    // Four seconds of the station's time: the device is identified and updated in the first few passes.
    const int64_t start = VirtualMs.load();
    const int pressed = Interrupts.load();
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      while (!ended && VirtualMs.load() < start + 4000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++Interrupts;
    });
    const int exit = Run(c.Args);
    ended = true;
    stopper.join();
    ASSERT_GT(Interrupts.load(), pressed) << c.What;
    EXPECT_EQ(exit, ExitOk) << c.What << ": " << Err.str();
    const std::vector<THistoryEntry> real = Attempts(RealHistory());
    const std::vector<THistoryEntry> simulated = Attempts(SimulatedHistory());
    const std::vector<THistoryEntry>& kept = c.Simulated ? simulated : real;
    EXPECT_EQ((c.Simulated ? real : simulated).size(), 0u)
        << c.What << ": recorded with the other kind of devices";
    ASSERT_EQ(kept.size(), 1u) << c.What << ": " << Err.str();
    EXPECT_EQ(kept[0].Outcome, "success") << c.What;
    EXPECT_EQ(kept[0].DeviceSerial, "100001") << c.What;

    const std::vector<std::vector<std::string>> records = Journal();
    ASSERT_EQ(records.size(), recordsBefore + 1) << c.What;
    const std::vector<std::string>& fields = records.back();
    EXPECT_TRUE(HasField(
        fields, std::string("MESSAGE_ID=") + (c.Simulated ? kJournalIdSimulatedSuccess : kJournalIdSuccess)))
        << c.What;
    EXPECT_EQ(HasField(fields, "QUENTARIS_SIMULATED=1"), c.Simulated) << c.What;
    EXPECT_TRUE(HasField(fields, "QUENTARIS_DEVICE_SERIAL=100001")) << c.What;
  }
  LinkEnv = nullptr;
}

// The program itself, as a production line starts it, ended by SIGTERM (once while waiting, once while a
// device is being programmed) and by a hang-up while programming, which lets the update finish.
TEST_F(StationTest, SignalsEndTheProgramAtTheNextSafePointOrAfterTheUpdate) {
  struct Case {
    const char* What;
    const char* Schedule;
    const char* SignalWhen;  // on standard error
    int Signal;
    int Exit;
    const char* Announces;
    const char* Says;
  };
  const Case cases[] = {
      {"SIGTERM waiting", "0 plug 1 version=V2.81\n", "100001: up to date", SIGTERM, ExitOk,
       "Terminated: the station ends.", "Totals: 0 updated, 0 failed, 1 up to date, 0 skipped"},
      {"SIGTERM programming", "0 plug 1 restart=0.6\n", "writing main controller", SIGTERM, ExitInterrupted,
       "Terminated: the station ends. Running updates stop at their next safe point",
       "interrupted before the auxiliary controller; run update again"},
      {"SIGHUP programming", "0 plug 1 restart=0.15\n", "writing main controller", SIGHUP, ExitOk,
       "The terminal hung up: the station ends. Running updates go on to their end.", "now V2.81"},
  };
  for (const Case& c : cases) {
    const std::string schedule = Schedule(c.Schedule);
    int out[2];
    int err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      // The simulation's quick mode: no programming waits, the watch ten times faster.
      setenv("QUENTARIS_SIM_QUICK", "1", 1);
      execl(QUENTARIS_CLI_PATH, "quentaris-cli", "--simulate", "station", "--schedule", schedule.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string errText;
    char buf[4096];
    bool signalled = false;
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) {
      errText.append(buf, static_cast<std::size_t>(n));
      if (!signalled && errText.find(c.SignalWhen) != std::string::npos) {
        kill(pid, c.Signal);
        signalled = true;
      }
    }
    std::string outText;
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) outText.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(signalled) << c.What << ": " << errText;
    ASSERT_TRUE(WIFEXITED(status)) << c.What << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.Exit) << c.What << ": " << errText;
    EXPECT_NE(errText.find(c.Announces), std::string::npos) << c.What << ": " << errText;
    EXPECT_NE(outText.find(c.Says), std::string::npos) << c.What << ": " << outText;
  }
}

// A journal or a metrics disk that takes nothing more holds the end for a bounded time only: the station
// ends, says what was not written (also in the summary), and ends with 16, however its devices did.
TEST_F(StationTest, AJournalOrMetricsThatTakeNothingHoldTheEndForABoundedTime) {
  const std::string metrics = (m_Dir / "station.prom").string();
  // The metrics writer's next temporary file as a pipe nobody reads: its open hangs, as on a hung disk.
  const std::string metricsTemp = metrics + "." + std::to_string(::getpid()) + ".tmp";
  struct Case {
    const char* What;
    const char* Schedule;
    bool Journal;  // the journal takes nothing
    bool Metrics;  // the metrics' disk takes nothing
    std::string Says;
    const char* Missing;  // in not_written
  };
  const Case cases[] = {
      {"the journal", "0 plug 1 restart=0.3\n3 stop\n", true, false,
       "quentaris-cli: error: JOURNAL INCOMPLETE: 1 records of attempts not sent to the journal within 5 s",
       "journal"},
      {"the metrics", "0 plug 1 version=V2.81\n3 stop\n", false, true,
       "quentaris-cli: error: METRICS NOT WRITTEN: their last state (not running) is not in " + metrics +
           "; the disk took nothing for ",
       "metrics"},
  };
  for (const Case& c : cases) {
    Bus = std::make_shared<sim::SimBus>();
    std::filesystem::remove(metrics);
    std::filesystem::remove(metricsTemp);
    std::promise<void> journalFree;
    JournalGate = c.Journal ? journalFree.get_future().share() : std::shared_future<void>();
    std::atomic<bool> ended{false};
    std::thread stall([&] {
      if (!c.Metrics) return;
      // Once the station wrote its first metrics.
      while (!ended && !std::filesystem::exists(metrics)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::mkfifo(metricsTemp.c_str(), 0600);
    });
    const int exit = Run({"--json", "--simulate", "station", "--schedule", Schedule(c.Schedule), "--metrics", metrics});
    ended = true;
    stall.join();
    const std::size_t sent = Journal().size();
    journalFree.set_value();
    // The journal's thread, left behind, sends its record once it may, and touches this test no more.
    while (c.Journal && Journal().size() == sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c.Metrics) {
      // The writer left behind gets its reader and ends.
      const int fd = ::open(metricsTemp.c_str(), O_RDONLY);
      char buf[4096];
      while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
      }
      if (fd >= 0) ::close(fd);
      // It renames its file into place, then ends.
      while (std::filesystem::exists(metricsTemp)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(exit, ExitReport) << c.What << ": " << Err.str();
    EXPECT_NE(Err.str().find(c.Says), std::string::npos) << c.What << ": " << Err.str();
    const json doc = json::parse(Out.str(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.What << ": " << Out.str();
    EXPECT_EQ(doc["exit_code"], ExitReport) << c.What;
    EXPECT_EQ(doc["not_written"], json({{c.Missing, 1}})) << c.What;
  }
  JournalGate = {};
}

// The program itself, as the unit starts it, with simulated devices chosen on its command line, in its
// configuration file or in its environment: the attempt goes to the simulated runs' history, never to the
// real one, where it would stand for the real device 100001.
TEST_F(StationTest, TheProgramKeepsSimulatedAttemptsOutOfTheRealHistory) {
  const std::string conf = (m_Dir / "station-line1.conf").string();
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    const char* LinkEnv;  // QUENTARIS_LINK; null: unset
    const char* Config;
  };
  const Case cases[] = {
      {"--link sim", {"--link", "sim", "station", "--events"}, nullptr, nullptr},
      {"QUENTARIS_LINK=sim", {"station", "--events"}, "sim", nullptr},
      {"link = sim", {"station", "--config", conf, "--events"}, nullptr, "link = sim\n"},
      {"simulate = 1", {"station", "--config", conf, "--events"}, nullptr, "simulate = 1\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(m_Dir / "quentaris");
    std::filesystem::remove(conf);
    if (c.Config != nullptr) std::ofstream(conf) << c.Config;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(out[0]);
      setenv("QUENTARIS_SIM_QUICK", "1", 1);
      if (c.LinkEnv != nullptr) {
        setenv("QUENTARIS_LINK", c.LinkEnv, 1);
      } else {
        unsetenv("QUENTARIS_LINK");
      }
      std::vector<char*> argv{const_cast<char*>("quentaris-cli")};
      for (const std::string& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUENTARIS_CLI_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    // Until the device's outcome, then SIGTERM as systemctl stop sends it.
    std::string text;
    json outcome;
    char buf[4096];
    for (ssize_t n; outcome.is_null() && (n = read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; outcome.is_null() && (end = text.find('\n')) != std::string::npos;) {
        const json line = json::parse(text.substr(0, end), nullptr, false);
        text.erase(0, end + 1);
        if (line.is_object() && line.value("event", "") == "outcome") outcome = line;
      }
    }
    kill(pid, SIGTERM);
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.What;
    EXPECT_EQ(WEXITSTATUS(status), ExitOk) << c.What;
    ASSERT_FALSE(outcome.is_null()) << c.What << ": no outcome";
    EXPECT_EQ(outcome["outcome"], "updated") << c.What << ": " << outcome.dump();
    EXPECT_EQ(Attempts(RealHistory()).size(), 0u) << c.What << ": a simulated attempt in the real history";
    const std::vector<THistoryEntry> simulated = Attempts(SimulatedHistory());
    ASSERT_EQ(simulated.size(), 1u) << c.What;
    EXPECT_EQ(simulated[0].Outcome, "success") << c.What;
    EXPECT_EQ(simulated[0].DeviceSerial, "100001") << c.What;
  }
}

// Two stations, as two units given one report by mistake, started at the same moment with --append on a
// report that is not there yet (or that a station before them left): one writes it, the other is refused as
// the report is being written by another station (16), never as one that exists already (2), which the unit
// does not restart. Rounds of real processes released together: the loser meets the report at every point of
// its making.
TEST_F(StationTest, TwoStationsStartingTogetherOnOneReportLeaveOneWriting) {
  const std::string schedule = Schedule("600 stop\n");
  struct Child {
    pid_t Pid = -1;
    int Err = -1;  // its standard error, read once it has ended
  };
  // Each child waits until the parent closes the barrier's write end, then runs the program.
  const auto start = [&](const std::string& report, const int barrier[2]) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      close(err[0]);
      close(barrier[1]);
      char c = 0;
      while (read(barrier[0], &c, 1) > 0) {
      }
      setenv("QUENTARIS_SIM_QUICK", "1", 1);
      execl(QUENTARIS_CLI_PATH, "quentaris-cli", "--simulate", "station", "--schedule", schedule.c_str(),
            "--append", "--report", report.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err[1]);
    return Child{pid, err[0]};
  };
  const auto readAll = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  struct Case {
    const char* Ending;
    bool Earlier;  // a report of an earlier station is there
  };
  const Case cases[] = {{".csv", false}, {".json", false}, {".csv", true}, {".json", true}};
  constexpr int kRounds = 6;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string what =
          std::string(c.Ending) + (c.Earlier ? " continued" : " new") + ", round " + std::to_string(round);
      const std::string report = (m_Dir / ("report-" + std::to_string(round) + c.Ending)).string();
      std::filesystem::remove(report);
      if (c.Earlier) {
        std::ofstream earlier(report);
        if (std::string(c.Ending) == ".csv") {
          std::string header;
          for (const std::string& column : TStationReport::Columns())
            header += (header.empty() ? "" : ",") + column;
          earlier << header << "\n";
        } else {
          earlier << R"({"started": "2026-01-01T00:00:00.000Z", "carried_version": "V2.81", "attempts": [], )"
                  << R"("counts": {}})"
                  << "\n";
        }
      }
      int barrier[2];
      ASSERT_EQ(pipe(barrier), 0);
      Child children[2] = {start(report, barrier), start(report, barrier)};
      close(barrier[0]);
      close(barrier[1]);  // both go
      ASSERT_GT(children[0].Pid, 0);
      ASSERT_GT(children[1].Pid, 0);
      // The loser ends by itself; the one writing runs until it is told to stop. A station that neither ends
      // nor lets the other end is a failure, found once both have run a long while.
      int loser = -1;
      int loserStatus = 0;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (loser < 0 && std::chrono::steady_clock::now() < giveUp) {
        for (int k = 0; k < 2 && loser < 0; ++k) {
          if (waitpid(children[k].Pid, &loserStatus, WNOHANG) == children[k].Pid) loser = k;
        }
        if (loser < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (loser < 0) {
        for (const Child& child : children) kill(child.Pid, SIGKILL);
        for (const Child& child : children) waitpid(child.Pid, nullptr, 0);
        FAIL() << what << ": both stations ran on one report";
      }
      const int writer = 1 - loser;
      std::string said[2];
      said[loser] = readAll(children[loser].Err);
      // Stopped as systemctl stop does, once it runs (before, SIGTERM ends it at once).
      char buf[4096];
      for (ssize_t n; said[writer].find("Station for the") == std::string::npos &&
                      (n = read(children[writer].Err, buf, sizeof buf)) > 0;) {
        said[writer].append(buf, static_cast<std::size_t>(n));
      }
      kill(children[writer].Pid, SIGTERM);
      int writerStatus = 0;
      waitpid(children[writer].Pid, &writerStatus, 0);
      said[writer] += readAll(children[writer].Err);
      ASSERT_TRUE(WIFEXITED(loserStatus)) << what;
      EXPECT_EQ(WEXITSTATUS(loserStatus), ExitReport) << what << ": " << said[loser];
      EXPECT_NE(said[loser].find("the report " + report + " is being written by another station"),
                std::string::npos)
          << what << ": " << said[loser];
      EXPECT_EQ(said[loser].find("exists already"), std::string::npos) << what << ": " << said[loser];
      ASSERT_TRUE(WIFEXITED(writerStatus)) << what;
      EXPECT_EQ(WEXITSTATUS(writerStatus), ExitOk) << what << ": " << said[writer];
      // What the writer left is a whole report, and the only file beside it.
      std::ifstream in(report);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (std::string(c.Ending) == ".json") {
        const json doc = json::parse(text, nullptr, false);
        EXPECT_TRUE(doc.is_object() && doc["attempts"].is_array()) << what << ": " << text;
      } else {
        EXPECT_EQ(text.rfind("time,usb_serial,", 0), 0u) << what << ": " << text;
      }
      for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << what << ": " << entry.path();
      }
    }
  }
}

// A reader of the events that stops reading (a pipe nobody empties, as a script stuck on a hung server) holds up
// neither the updates nor SIGTERM: the devices are updated while the pipe stays full, and the program ends
// soon after SIGTERM, with the lines the reader never took given up.
TEST_F(StationTest, AStalledEventsReaderHoldsUpNeitherUpdatesNorSigterm) {
  const std::string schedule = Schedule("0 plug 1\n0 plug 2\n");
  // Simulated devices: their attempts go to the simulated runs' own history.
  const std::filesystem::path history = m_Dir / "quentaris" / "simulated" / "history.sqlite3";
  // The attempts that ended, as the history has them.
  const auto finished = [&history] {
    std::vector<THistoryEntry> entries;
    std::string error;
    if (const auto store = THistoryStore::Open(history.string(), error, false)) store->Read(entries, error);
    std::erase_if(entries, [](const THistoryEntry& e) { return e.Outcome == "started"; });
    return entries;
  };
  struct Case {
    const char* What;
    std::vector<std::string> Args;
  };
  const Case cases[] = {
      {"station", {"--simulate", "station", "--schedule", schedule, "--jobs", "2", "--events"}},
      {"update", {"--simulate=2", "update", "--all", "--yes", "--jobs", "2", "--events"}},
  };
  for (const Case& c : cases) {
    // Each case on new simulated devices, with a history of its own.
    std::filesystem::remove_all(m_Dir / "quentaris");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The smallest pipe the kernel gives: full after the first few events.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(out[0]);
      setenv("QUENTARIS_SIM_QUICK", "1", 1);
      std::vector<char*> argv{const_cast<char*>("quentaris-cli")};
      for (const std::string& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUENTARIS_CLI_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    const auto lines = [&] { return finished().size(); };
    // Generous: a quick update takes about a second; with the writes blocking, none ever finished.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines() < 2 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(lines(), 2u) << c.What << ": the updates did not finish while the reader stalled";
    int available = 0;
    ioctl(out[0], FIONREAD, &available);
    EXPECT_GT(available, 3500) << c.What << ": the pipe was never full";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Ends within seconds (the stop, half a second for the reader), not when the reader wakes up.
    int status = 0;
    pid_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << c.What << ": SIGTERM did not end the program while its reader stalled";
    close(out[0]);
    for (const THistoryEntry& e : finished()) EXPECT_EQ(e.Outcome, "success") << c.What << ": " << e.Detail;
  }
}

}  // namespace
}  // namespace quentaris::cli
