// Identification of devices on the simulated bus: the whole road from open to close against a real engine.
#include <gtest/gtest.h>

#include "DevUtils.h"
#include "SimBus.h"

namespace quentaris {
namespace {

// Each test plugs a simulated device into the bus, runs the identification through a context whose
// link uses that bus, and compares the device data, the context and the number of ports still
// open. The fixture makes a new bus, context and data record for each test, so tests may change
// them freely. Battery starts at 7, a mark that shows whether the field was written or left alone.
class SimIdentify : public ::testing::Test {
 protected:
  SimIdentify() : bus(std::make_shared<sim::SimBus>()) {
    ctx.Link.SetBackend(bus);
    ctx.Link.ReportSwitch = false;
    ctx.LanguageId = LangEnglish;
    data.Battery = 7;
  }
  std::shared_ptr<sim::SimBus> bus;
  TContext ctx;
  TDeviceData data;
};

TEST_F(SimIdentify, MobileDeviceOfTheCurrentFamily) {
  const auto device = bus->Plug(sim::SimModel{});
  ASSERT_TRUE(IdentifyDevice(ctx, data));
  EXPECT_EQ(data.Hw, "V3.00");
  EXPECT_EQ(data.Sw, "V02.80");
  EXPECT_EQ(data.SNS, "100001");
  EXPECT_EQ(data.Battery, 87);
  EXPECT_TRUE(data.IsMobile);
  EXPECT_EQ(ctx.CurSensorType, SensorTypes[18]);
  EXPECT_EQ(bus->OpenPorts(), 0);
  const auto frames = device->FrameLog();
  // An assertion that stops the test, because the next line indexes the first frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{0xF1, 0x00, 0x05, 0x25, 0x06}));
}

TEST_F(SimIdentify, OlderCalibratedDeviceIsStationary) {
  sim::SimModel model;
  model.Ty = 2;
  model.STy = 55;
  // 217 must read back as V2.17 with no padding zero, while the default model reads as V02.80.
  model.SwVer = 217;
  model.MobileFlag = 0;
  model.SerialNo = -1;
  model.IOutCal = {100, 2000, 101, 2000};
  bus->Plug(model);
  ASSERT_TRUE(IdentifyDevice(ctx, data));
  EXPECT_EQ(data.Sw, "V2.17");
  EXPECT_EQ(data.SNS, "-1 = Unknown");
  EXPECT_FALSE(data.IsMobile);
  EXPECT_EQ(data.Battery, 7);
  EXPECT_EQ(ctx.LastIOutCal, (TIOutCal{100, 2000, 101, 2000}));
  EXPECT_EQ(ctx.CurSensorType, SensorTypes[1]);  // 2055000 is no row
  EXPECT_EQ(bus->OpenPorts(), 0);
}

TEST_F(SimIdentify, SilentDeviceFailsAndIsClosed) {
  const auto device = bus->Plug(sim::SimModel{});
  sim::SimFaults faults;
  faults.NoReply = true;
  device->SetFaults(faults);
  // Copies taken before the call show that a failed identification leaves both records as they
  // were, not half filled.
  const TDeviceData before = data;
  const TDeviceInfo infoBefore = ctx.DeviceInfo;
  EXPECT_FALSE(IdentifyDevice(ctx, data));
  EXPECT_EQ(data, before);
  EXPECT_EQ(ctx.DeviceInfo, infoBefore);
  EXPECT_EQ(bus->OpenPorts(), 0);
}

TEST_F(SimIdentify, AuxiliaryProbe) {
  const auto device = bus->Plug(sim::SimModel{});
  ASSERT_TRUE(IdentifyDevice(ctx, data));
  EXPECT_TRUE(ProbeAuxController(ctx, 0));
  EXPECT_EQ(bus->OpenPorts(), 1);
  // A successful probe leaves its port open for the caller, so it is closed here before the silent
  // probe can be checked for zero open ports.
  ctx.Link.UsbClose(false);

  sim::SimFaults faults;
  faults.AuxSilent = true;
  device->SetFaults(faults);
  EXPECT_FALSE(ProbeAuxController(ctx, 0));
  EXPECT_EQ(bus->OpenPorts(), 0);
}

}  // namespace
}  // namespace quentaris
