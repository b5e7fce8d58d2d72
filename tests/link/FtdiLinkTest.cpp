// The libftdi backend end to end against FT232R chips emulated on usbfs nodes (run under umockdev-wrapper).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "DevUtils.h"
#include "FtdiBackend.h"
#include "FtdiEmu.h"
#include "RealBackends.h"
#include "Resources.h"
#include "SimDevice.h"
#include "UpdateRun.h"

namespace quentaris {
namespace {

using namespace std::chrono_literals;
using test::FtdiTestbed;

class FtdiLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FtdiTestbed::Available()) GTEST_SKIP() << "needs the umockdev preload (umockdev-wrapper)";
    m_Bed = std::make_unique<FtdiTestbed>();
    m_Device = std::make_shared<sim::SimDevice>();
    // Plugged out of bus order, with a foreign FTDI product whose id libftdi's own finder does not know.
    m_Main = m_Bed->Plug("1-3", 0x6001, "QUENTARIS TQ", "QT000001", m_Device);
    m_Foreign = m_Bed->Plug("1-1", 0x6015, "USB Serial Converter", "FT000042", nullptr);
    std::string error;
    m_Backend = FtdiBackend::Create(error);
    ASSERT_NE(m_Backend, nullptr) << error;
    m_Ctx.Link.SetBackend(m_Backend);
    m_Ctx.Link.ReportSwitch = false;
    m_Ctx.Ui = &m_Ui;
    m_Ctx.FindResource = FindEmbeddedResource;
  }
  void TearDown() override {
    m_Ctx.Link.UsbClose(false);
    m_Ctx.Link.SetBackend(nullptr);
    m_Backend.reset();
    m_Bed.reset();
  }

  std::unique_ptr<FtdiTestbed> m_Bed;
  std::shared_ptr<sim::SimDevice> m_Device;
  int m_Main = -1;
  int m_Foreign = -1;
  std::shared_ptr<FtdiBackend> m_Backend;
  HeadlessUi m_Ui;
  TContext m_Ctx;
};

TEST_F(FtdiLink, ListsEveryFtdiDeviceInBusOrderWithItsStrings) {
  uint32_t count = 0;
  ASSERT_EQ(m_Ctx.Link.UsbDeviceCount(count), FT_OK);
  ASSERT_EQ(count, 2u);
  const struct {
    const char* Description;
    const char* Serial;
  } expected[] = {{"USB Serial Converter", "FT000042"}, {"QUENTARIS TQ", "QT000001"}};
  for (uint32_t i = 0; i < count; ++i) {
    std::string description;
    std::string serial;
    EXPECT_EQ(m_Ctx.Link.UsbDescriptionByIndex(i, description), FT_OK);
    EXPECT_EQ(m_Ctx.Link.UsbSerialByIndex(i, serial), FT_OK);
    EXPECT_EQ(description, expected[i].Description);
    EXPECT_EQ(serial, expected[i].Serial);
  }
  std::string text;
  EXPECT_EQ(m_Ctx.Link.UsbSerialByIndex(2, text), FT_DEVICE_NOT_FOUND);
  // Reading the strings leaves the serial driver where it is and sends the chip nothing.
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Main));
  EXPECT_TRUE(m_Bed->KernelDriverBound(m_Foreign));
  EXPECT_TRUE(m_Bed->Trace(m_Main).Controls.empty());
}

}  // namespace
}  // namespace quentaris
