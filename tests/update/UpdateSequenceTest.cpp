// The update sequence on simulated devices: outcomes per step, the right-device rule, interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "DevUtils.h"
#include "HeadlessHost.h"
#include "Resources.h"
#include "SimBus.h"
#include "UpdateRun.h"
#include "UpdateSequence.h"

namespace quentaris {
namespace {

sim::SimModel Model(const std::string& usb, int32_t serial) {
  sim::SimModel m;
  m.UsbSerial = usb;
  m.SerialNo = serial;
  m.RestartTime = std::chrono::milliseconds(100);
  return m;
}

// The programming waits cost nothing here: the simulated device answers at once.
class QuickUi : public HeadlessUi {
 public:
  void WaitUntil(std::chrono::steady_clock::time_point /*deadline*/) override { ++ProcessCount; }
};

bool Erased(const std::vector<uint8_t>& flash) {
  return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

class UpdateSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Temp = std::filesystem::path(::testing::TempDir()) /
             ("quentaris-seq-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_Temp);
    setenv("TEMP", m_Temp.c_str(), 1);
    Ctx.Link.SetBackend(Bus);
    Ctx.FindResource = FindEmbeddedResource;
    Ctx.Ui = &Ui;
  }
  void TearDown() override {
    Ctx.Link.UsbClose(false);
    std::filesystem::remove_all(m_Temp);
  }

  // The device as a front end shows it after a look at the bus.
  TDeviceData Shown(uint32_t idx) {
    TDeviceData d;
    d.Idx = static_cast<int32_t>(idx);
    EXPECT_EQ(Ctx.Link.UsbDescriptionByIndex(idx, d.Name), FT_OK);
    EXPECT_EQ(Ctx.Link.UsbSerialByIndex(idx, d.SN), FT_OK);
    EXPECT_TRUE(IdentifyDevice(Ctx, d));
    return d;
  }

  TUpdateOutcome Run(const TDeviceData& chosen, const TDeviceData& selected) {
    TUpdateRequest req;
    req.Chosen = chosen;
    req.Selected = selected;
    req.BuildIsMobile = true;
    THeadlessUpdateHost host(Ctx, &Stop, test::FastWatchClock());
    return RunUpdateSequence(Ctx, host, req);
  }

  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  TContext Ctx;
  QuickUi Ui;
  std::atomic<bool> Stop{false};
  std::filesystem::path m_Temp;
};

TEST_F(UpdateSequenceTest, SuccessProgramsBothControllersInStageOrder) {
  auto dev = Bus->Plug(Model("QT000001", 100001));
  const TDeviceData d = Shown(0);
  const TUpdateOutcome out = Run(d, d);
  ASSERT_TRUE(out.Ok) << DescribeFailure(out);
  EXPECT_EQ(out.FailedStep, TUpdateStep::None);
  EXPECT_TRUE(test::HoldsImage(dev->MainFlash(), "FW_32", 18));
  EXPECT_TRUE(test::HoldsImage(dev->AuxFlash(), "FW_8", 9));
  EXPECT_TRUE(out.BackAfterAux);
  EXPECT_EQ(out.SwAfter, "V02.81");
  EXPECT_EQ(Ui.ProgressPosition(), 100);
  const std::vector<TUpdateStage> expected{
      TUpdateStage::Preparing,    TUpdateStage::Identifying, TUpdateStage::WritingMain,
      TUpdateStage::VerifyingMain, TUpdateStage::WaitingMain, TUpdateStage::ProbingAux,
      TUpdateStage::ErasingAux,   TUpdateStage::WritingAux,  TUpdateStage::VerifyingAux,
      TUpdateStage::WaitingAux};
  EXPECT_EQ(Ui.Stages, expected);
  // Both extracted images are gone.
  EXPECT_FALSE(std::filesystem::exists(m_Temp / "QUENTARIS" / "QUENTARIS_FW.hex"));
}

TEST_F(UpdateSequenceTest, AnotherDeviceAtTheChosenIndexIsNotTouched) {
  auto a = Bus->Plug(Model("QT000001", 100001));
  auto b = Bus->Plug(Model("QT000002", 100002));
  const TDeviceData chosen = Shown(0);
  Bus->Reverse();  // the chosen device's index now names B
  const TUpdateOutcome out = Run(chosen, chosen);
  EXPECT_FALSE(out.Ok);
  EXPECT_EQ(out.FailedStep, TUpdateStep::WrongDevice);
  for (const auto& dev : {a, b}) {
    EXPECT_TRUE(Erased(dev->MainFlash()));
    EXPECT_EQ(dev->Restarts(), 0);
  }
}

TEST_F(UpdateSequenceTest, SelectionRuleTable) {
  Bus->Plug(Model("QT000001", 100001));
  const TDeviceData chosen = Shown(0);
  struct Case {
    const char* What;
    std::function<void(TDeviceData&)> Change;
  };
  const Case cases[] = {
      {"other device serial", [](TDeviceData& d) { d.SNS = "100002"; }},
      {"other USB serial", [](TDeviceData& d) { d.SN = "QT000009"; }},
      {"other description", [](TDeviceData& d) { d.Name = "QUENTARIS TQ-650"; }},
      {"other variant", [](TDeviceData& d) { d.IsMobile = false; }},
  };
  for (const Case& c : cases) {
    TDeviceData selected = chosen;
    c.Change(selected);
    TUpdateRequest req{chosen, selected, true};
    EXPECT_FALSE(SelectedIsChosen(req)) << c.What;
  }
  EXPECT_TRUE(SelectedIsChosen(TUpdateRequest{chosen, chosen, true}));
  EXPECT_FALSE(SelectedIsChosen(TUpdateRequest{chosen, chosen, false}));
  EXPECT_FALSE(SelectedIsChosen(TUpdateRequest{std::nullopt, chosen, true}));
}

TEST_F(UpdateSequenceTest, LowBatteryAndInterruptionProgramNothing) {
  auto m = Model("QT000001", 100001);
  m.Battery = 9;
  auto dev = Bus->Plug(m);
  const TDeviceData d = Shown(0);
  TUpdateOutcome out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::LowBattery);
  EXPECT_EQ(out.Identified.Battery, 9);
  EXPECT_NE(DescribeFailure(out).find("battery at 9 %"), std::string::npos);

  m.Battery = 10;
  dev->SetModel(m);
  Stop = true;
  out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::Interrupted);
  EXPECT_TRUE(Erased(dev->MainFlash()));
  EXPECT_EQ(dev->Restarts(), 0);
}

TEST_F(UpdateSequenceTest, FailuresNameTheStepBlockAndCode) {
  auto dev = Bus->Plug(Model("QT000001", 100001));
  const TDeviceData d = Shown(0);
  sim::SimFaults f;
  f.FailStatusAtBlock = 2;
  dev->SetFaults(f);
  TUpdateOutcome out = Run(d, d);
  EXPECT_EQ(out.FailedStep, TUpdateStep::ProgramMain);
  EXPECT_EQ(out.Code, 7);
  EXPECT_EQ(out.Failure.Command, 19);
  EXPECT_GE(out.Failure.Address, 0);
  const std::string text = DescribeFailure(out);
  EXPECT_NE(text.find("write (19) got a wrong status for the block at 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("(result code 7)"), std::string::npos) << text;

  // The first device now sits in its bootloader; the second one gets a flash byte that reads back wrong.
  auto other = Bus->Plug(Model("QT000002", 100002));
  const TDeviceData d2 = Shown(1);
  sim::SimFaults flip;
  flip.FlipMainFlashByte = 0x12345;
  other->SetFaults(flip);
  out = Run(d2, d2);
  EXPECT_EQ(out.FailedStep, TUpdateStep::VerifyMain);
  EXPECT_EQ(out.Code, 11);
  EXPECT_EQ(out.Failure.Address, 0x12345);
  EXPECT_NE(DescribeFailure(out).find("found a difference at address 0x12345"), std::string::npos);
}

}  // namespace
}  // namespace quentaris
