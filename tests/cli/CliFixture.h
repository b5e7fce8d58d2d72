// The command-line program run in-process against a simulated bus: streams, signals, history folder, devices.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CliApp.h"
#include "HistoryStore.h"
#include "HookedBackend.h"
#include "SimBus.h"
#include "UpdateRun.h"

namespace quentaris::cli {

using nlohmann::json;

inline sim::SimModel Model(int k) {
  sim::SimModel m;
  char usb[16];
  std::snprintf(usb, sizeof usb, "QT%06d", k);
  m.UsbSerial = usb;
  m.SerialNo = 100000 + k;
  m.RestartTime = std::chrono::milliseconds(300);
  return m;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id too: other runs of these tests on the same machine must not share the folder.
    m_Dir = std::filesystem::path(::testing::TempDir()) /
            ("quentaris-cli-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    setenv("XDG_STATE_HOME", m_Dir.c_str(), 1);
    setenv("TEMP", m_Dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  int Run(const std::vector<std::string>& args, bool terminal = false, const std::string& input = "") {
    Out.str({});
    Err.str({});
    In.str(input);
    In.clear();
    TCliEnv env;
    env.Out = &Out;
    env.Err = &Err;
    env.In = &In;
    env.InIsTerminal = terminal;
    env.Backend = Bus;
    if (!RealWatch) env.WatchClock = quentaris::test::FastWatchClock();
    env.QuickWaits = true;
    env.Interrupts = &Interrupts;
    env.Terminations = &Terminations;
    env.Hangups = &Hangups;
    env.Programming = &Programming;
    if (Hooked) env.Backend = Hooked;
    if (OwnSimulation) env.Backend = nullptr;
    env.Unicode = Unicode;
    if (OutColumns > 0) env.OutSize = [this] { return TTerminalSize{OutColumns, 0}; };
    if (LiveColumns > 0) {
      env.ErrIsTerminal = true;
      env.ErrLive = true;
      env.ErrSize = [this] { return TTerminalSize{LiveColumns, 0}; };
    }
    return RunCli(args, env);
  }

  json Doc() const { return json::parse(Out.str()); }

  // The recorded attempts, oldest first, as the export writes them.
  std::vector<json> History() const {
    std::vector<json> lines;
    std::string error;
    auto store = THistoryStore::Open((m_Dir / "quentaris" / "history.sqlite3").string(), error, false);
    EXPECT_TRUE(store || error.empty()) << error;
    if (store) {
      EXPECT_TRUE(store->ForEach([&](const THistoryEntry& e) { lines.push_back(json::parse(HistoryLine(e))); }, error))
          << error;
    }
    return lines;
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::ostringstream Out;
  std::ostringstream Err;
  std::istringstream In;
  std::atomic<int> Interrupts{0};
  std::atomic<int> Terminations{0};
  std::atomic<int> Hangups{0};
  std::atomic<bool> Programming{false};
  // When set, the program sees the bus through it.
  std::shared_ptr<test::HookedBackend> Hooked;
  bool Unicode = false;
  int LiveColumns = 0;  // > 0: standard error is a live terminal this wide
  int OutColumns = 0;   // > 0: standard output is a terminal this wide
  // The program makes its own simulated devices (--simulate), kept in this test's state folder.
  bool OwnSimulation = false;
  bool RealWatch = false;  // the watch on the real clock: for devices that restart in real time
  std::filesystem::path m_Dir;
};

}  // namespace quentaris::cli
