// quentaris-cli --simulate as a newcomer tries it: devices kept between runs, their properties, every outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CliFixture.h"

namespace quentaris::cli {
namespace {

class CliSimulateTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    OwnSimulation = true;
    setenv("QUENTARIS_SIM_QUICK", "1", 1);
  }
  void TearDown() override {
    unsetenv("QUENTARIS_SIM_QUICK");
    CliTest::TearDown();
  }
  std::filesystem::path Folder() const { return m_Dir / "quentaris" / "simulated"; }
};

// Each exit code an update, a check or the options can end with, reached from the command line alone.
TEST_F(CliSimulateTest, EveryOutcomeCanBeTriedFromTheCommandLine) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Says;
  };
  const Case cases[] = {
      {{"update", "--yes"}, ExitOk, "updated"},
      {{"--sim-device", "battery=200", "list"}, ExitUsage, "battery=200"},
      {{"update", "--yes", "--serial", "999"}, ExitNoDevice, "no device with serial number 999"},
      {{"--sim-device", "version=V2.90", "update", "--yes"}, ExitRefused, "V2.90"},
      {{"--sim-device", "variant=TQ-650", "update", "--yes"}, ExitRefused, "TQ-650"},
      {{"--sim-device", "fault=silent", "update", "--yes"}, ExitIdentify, "did not answer identification"},
      {{"--sim-device", "battery=5", "update", "--yes"}, ExitLowBattery, "battery at 5 %"},
      {{"--sim-device", "fault=write", "update", "--yes"}, ExitMainProgram, "wrong status"},
      {{"--sim-device", "fault=main-verify", "update", "--yes"}, ExitMainVerify, "found a difference"},
      {{"--sim-device", "fault=never-back", "update", "--yes"}, ExitNotBack, "did not come back"},
      {{"--sim-device", "fault=aux-silent", "update", "--yes"}, ExitAuxProgram, "did not answer"},
      {{"--sim-device", "fault=aux-verify", "update", "--yes"}, ExitAuxVerify, "found a difference"},
      {{"--sim-device", "fault=version-after", "update", "--yes"}, ExitVersionAfter, "V2.80"},
      {{"verify"}, ExitDiffers, "differs"},
      {{"--sim-device", "fault=read", "verify"}, ExitReadFailed, "read"},
      {{"--sim-device", "1:battery=5", "--sim-device", "2:version=V2.70", "--simulate=2", "update", "--all",
        "--yes"},
       ExitLowBattery, "battery at 5 %"},
  };
  for (const Case& c : cases) {
    // "--simulate --reset" unless the case gives its own count.
    std::vector<std::string> args{"--reset"};
    if (std::none_of(c.Args.begin(), c.Args.end(), [](const std::string& a) { return a.starts_with("--simulate"); }))
      args.emplace_back("--simulate");
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(Run(args), c.Exit) << c.Args.front() << " " << c.Args.back() << "\n" << Out.str() << Err.str();
    EXPECT_NE((Out.str() + Err.str()).find(c.Says), std::string::npos)
        << c.Says << "\n" << Out.str() << Err.str();
  }
}

// A newcomer's session: update, then verify and read what the update wrote, an update that fails halfway
// and its finishing; and --reset brings new, erased devices back.
TEST_F(CliSimulateTest, DevicesKeepWhatWasDoneToThemBetweenRuns) {
  ASSERT_EQ(Run({"--simulate=2", "update", "--all", "--yes"}), ExitOk) << Err.str();
  EXPECT_EQ(Run({"--simulate=2", "verify", "--all"}), ExitOk) << Out.str() << Err.str();
  EXPECT_EQ(Run({"--simulate=2", "read", "--all", "--out", (m_Dir / "dumps").string()}), ExitOk) << Err.str();
  EXPECT_TRUE(std::filesystem::exists(m_Dir / "dumps" / "100002-aux.hex"));
  ASSERT_EQ(Run({"--json", "--simulate=2", "list"}), ExitOk);
  const json listed = Doc();
  for (const json& d : listed["devices"]) EXPECT_EQ(d["firmware_status"], "up to date") << d;

  // Owner-only folder, the state in one file.
  struct stat st {};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Folder() / "devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Folder() / "devices.json.tmp"));

  // Properties stay with the device, faults only for their run.
  ASSERT_EQ(Run({"--simulate=2", "--sim-device", "2:battery=40,fault=silent", "list"}), ExitOk);
  ASSERT_EQ(Run({"--json", "--simulate=2", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][1]["battery_percent"], 40) << Doc();
  EXPECT_EQ(Doc()["devices"][1]["firmware_status"], "up to date") << Doc();

  // Afresh: older firmware, erased flashes; an update whose auxiliary controller fails leaves the device
  // unfinished, and the next update finishes it.
  EXPECT_EQ(Run({"--simulate", "--reset", "verify"}), ExitDiffers);
  EXPECT_EQ(Run({"--simulate", "--sim-device", "fault=aux-silent", "update", "--yes"}), ExitAuxProgram);
  ASSERT_EQ(Run({"--json", "--simulate", "list"}), ExitOk);
  EXPECT_EQ(Doc()["devices"][0]["firmware_status"], "unfinished") << Doc();
  // The note names the command with the simulated devices (never a real device with the same serial
  // number), and that command, run as named, finishes it.
  ASSERT_EQ(Run({"--simulate", "list"}), ExitOk);
  EXPECT_NE(Out.str().find("`quentaris-cli --simulate update --serial 100001`"), std::string::npos) << Out.str();
  EXPECT_EQ(Run({"--simulate", "update", "--serial", "100001", "--yes"}), ExitOk) << Err.str();
  EXPECT_EQ(Run({"--simulate", "verify"}), ExitOk) << Out.str();
  // A device beyond this run's count is kept as it was.
  EXPECT_EQ(Run({"--simulate=2", "verify", "--serial", "100002"}), ExitDiffers);
  EXPECT_EQ(Run({"--simulate=1", "list"}), ExitOk);
  EXPECT_EQ(Run({"--simulate=2", "verify", "--serial", "100001"}), ExitOk);
}

// The link "sim" named on the command line: what its devices go through is kept in the simulated runs'
// history, and the command a message names carries --link sim, so that, run as named, it reaches the same
// devices (never a real one with the same serial number) and finishes the update.
TEST_F(CliTest, TheSimLinkIsKeptApartAndTheCommandItsMessagesNameFinishesTheUpdate) {
  const auto device = Bus->Plug(Model(1));
  sim::SimFaults silent;
  silent.AuxSilent = true;
  device->SetFaults(silent);
  EXPECT_EQ(Run({"--link", "sim", "update", "--yes"}), ExitAuxProgram) << Err.str();
  const std::string named = "`quentaris-cli --link sim update --serial 100001`";
  EXPECT_NE((Out.str() + Err.str()).find(named), std::string::npos) << Out.str() << Err.str();
  EXPECT_TRUE(History().empty()) << "a simulated attempt in the real history";
  std::vector<THistoryEntry> simulated;
  std::string error;
  const auto store =
      THistoryStore::Open((m_Dir / "quentaris" / "simulated" / "history.sqlite3").string(), error, false);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->Read(simulated, error)) << error;
  ASSERT_EQ(simulated.size(), 1u);
  EXPECT_EQ(simulated[0].Outcome, "failure");

  device->SetFaults({});
  EXPECT_EQ(Run({"--link", "sim", "update", "--serial", "100001", "--yes"}), ExitOk)
      << Out.str() << Err.str();
  EXPECT_TRUE(test::HoldsImage(device->AuxFlash(), "FW_8", 9));
  EXPECT_TRUE(History().empty());
}

// A state file that cannot be read is said so with the way out, and the way out works.
TEST_F(CliSimulateTest, UnreadableStateNamesTheReset) {
  ASSERT_EQ(Run({"--simulate", "list"}), ExitOk);
  std::ofstream(Folder() / "devices.json", std::ios::trunc) << "{\"format\": 1, \"devices\": [{\"serial\": ";
  EXPECT_EQ(Run({"--simulate", "list"}), ExitFailure);
  EXPECT_NE(Err.str().find("quentaris-cli --simulate --reset starts the simulated devices afresh"),
            std::string::npos)
      << Err.str();
  EXPECT_EQ(Run({"--simulate", "--reset", "list"}), ExitOk) << Err.str();
  EXPECT_EQ(Run({"--simulate", "list"}), ExitOk) << Err.str();
  EXPECT_EQ(Run({"--reset", "list"}), ExitUsage);
  EXPECT_NE(Err.str().find("add --simulate"), std::string::npos);
}

// One simulated run at a time: a second one is refused while the first holds the devices, also when the
// first is a real program; killed with SIGKILL, it leaves them free.
TEST_F(CliSimulateTest, SecondSimulatedRunIsRefusedUntilTheFirstEnds) {
  ASSERT_EQ(Run({"--simulate", "list"}), ExitOk);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    execl(QUENTARIS_CLI_PATH, "quentaris-cli", "--simulate", "station", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The station holds the lock once it has its devices.
  const int lock = ::open((Folder() / "devices.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    held = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
    if (!held) ::flock(lock, LOCK_UN);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(held);
  EXPECT_EQ(Run({"--simulate", "list"}), ExitFailure);
  EXPECT_NE(Err.str().find("in use by another quentaris-cli --simulate"), std::string::npos) << Err.str();
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(Run({"--simulate", "list"}), ExitOk) << Err.str();
  ::close(lock);
}

}  // namespace
}  // namespace quentaris::cli
