// Tests of identification over a scripted link, the device-type table and the start values.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "DevUtils.h"
#include "FakeLink.h"

namespace quentaris {
namespace {

using Bytes = std::vector<uint8_t>;

// The fields of an identification reply that the tests vary. The defaults describe a 4/50 device
// whose version carries its variant, so a default report leads to a single exchange.
struct DeviceReport {
  uint8_t Ty = 4;
  uint8_t STy = 50;
  uint8_t MobileFlag = 1;
  uint16_t HwVer = 3;
  int32_t SerialNo = 100001;
  // The upper twelve bits count tens and the low four bits units: 0x01C is 28, and 28 * 10 + 1 =
  // 281 is shown as V02.81.
  uint16_t SwVer = 0x01C1;
  uint8_t Battery = 87;
};

// Writes in place, high byte first; the vector must already reach at + 1.
void PutBe16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(Bytes& b, std::size_t at, uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) {
    // The shifts run 24, 16, 8, 0, which puts the highest byte first.
    b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  }
}

// Builds the 85-byte answer to command 37. Fields the tests do not vary get values that differ
// from one another, so a decoder reading at a wrong offset shows up. Byte 84 stays 0, and the
// tests expect the reply to be accepted like that.
Bytes IdentifyReply(const DeviceReport& r) {
  Bytes b(85, 0);
  b[0] = 0xF1;
  b[1] = 0x00;
  b[2] = 85;
  b[3] = 37;
  b[4] = 0x44;
  b[5] = 0x55;
  b[6] = r.Ty;
  b[7] = r.STy;
  b[8] = r.MobileFlag;
  b[9] = 0x99;
  PutBe16(b, 10, r.HwVer);
  PutBe32(b, 12, static_cast<uint32_t>(r.SerialNo));
  PutBe16(b, 16, r.SwVer);
  PutBe32(b, 18, 0x01020304u);
  PutBe32(b, 22, 0x05060708u);
  PutBe16(b, 26, 0x1A2B);
  PutBe32(b, 28, 0x11223344u);
  PutBe32(b, 32, 0x55667788u);
  PutBe32(b, 36, 0x99AABBCCu);
  PutBe32(b, 40, 0xDDEEFF00u);
  PutBe16(b, 44, 0x4445);
  PutBe16(b, 46, 0x4647);
  b[48] = 0x48;
  b[49] = r.Battery;
  const char text[] = "QUENTARIS TQ main board rev C   ";
  // Copies the 32 characters into bytes 52 to 83 and leaves out the terminating zero of the
  // literal.
  for (std::size_t i = 0; i < 32; ++i) {
    b[52 + i] = static_cast<uint8_t>(text[i]);
  }
  return b;
}

// Builds the 13-byte answer to command 113, with the four values high byte first at offsets 4, 6,
// 8 and 10.
Bytes CalibrationReply(std::array<uint16_t, 4> values) {
  Bytes b(13, 0);
  b[0] = 0xF1;
  b[2] = 13;
  b[3] = 113;
  for (std::size_t k = 0; k < 4; ++k) {
    PutBe16(b, 4 + 2 * k, values[k]);
  }
  return b;
}

// Unlike the transaction fixture this one leaves the link closed, because IdentifyDevice opens and
// closes it itself. The data starts with recognisable old values, so a test can tell a field that
// was written from one left alone.
class Identify : public ::testing::Test {
 protected:
  Identify() : wire(std::make_shared<test::FakeWire>()) {
    ctx.Link.SetBackend(std::make_shared<test::FakeBackend>(wire));
    ctx.Link.ReportSwitch = false;
    ctx.LanguageId = LangEnglish;
    data.Idx = 0;
    data.SN = "FAKE0001";
    data.Name = "QUENTARIS TQ";
    data.SNS = "old sns";
    data.Hw = "old hw";
    data.Sw = "old sw";
    data.Battery = 7;
  }
  std::shared_ptr<test::FakeWire> wire;
  TContext ctx;
  TDeviceData data;
};

TEST_F(Identify, DecodesTheReplyAndClosesTheDevice) {
  wire->Replies = {IdentifyReply({})};
  ASSERT_TRUE(IdentifyDevice(ctx, data));

  EXPECT_EQ(wire->Frames.at(0), (Bytes{0xF1, 0x00, 0x05, 0x25, 0x06}));
  EXPECT_EQ(wire->Frames.size(), 1u);  // V02.81 carries its variant: no calibration read
  EXPECT_EQ(wire->Calls.size(), 7u);   // the port was configured
  EXPECT_EQ(wire->Opens, 1);
  // The first check asks the fake device, the second the program's own link; both have to see the
  // close.
  EXPECT_FALSE(wire->IsOpen);
  EXPECT_FALSE(ctx.Link.IsOpen());

  const TDeviceInfo& info = ctx.DeviceInfo;
  EXPECT_EQ(info.Info4, 0x44);
  EXPECT_EQ(info.Info5, 0x55);
  EXPECT_EQ(info.Ty, 4);
  EXPECT_EQ(info.STy, 50);
  EXPECT_EQ(info.MobileFlag, 1);
  EXPECT_EQ(info.Info9, 0x99);
  EXPECT_EQ(info.HwVer, 3);
  EXPECT_EQ(info.SerialNo, 100001);
  EXPECT_EQ(info.SwVer, 0x01C1);
  EXPECT_EQ(info.Info18, 0x01020304u);
  EXPECT_EQ(info.Info22, 0x05060708u);
  EXPECT_EQ(info.Info26, 0x1A2B);
  EXPECT_EQ(info.Info28, 0x11223344u);
  EXPECT_EQ(info.Info32, 0x55667788u);
  EXPECT_EQ(info.Info36, 0x99AABBCCu);
  EXPECT_EQ(info.Info40, 0xDDEEFF00u);
  EXPECT_EQ(info.Info44, 0x4445);
  EXPECT_EQ(info.Info46, 0x4647);
  EXPECT_EQ(info.Info48, 0x48);
  EXPECT_EQ(std::string(info.InfoText.begin(), info.InfoText.end()), "QUENTARIS TQ main board rev C   ");

  EXPECT_EQ(data.Hw, "V3.00");
  EXPECT_EQ(data.Sw, "V02.81");
  EXPECT_EQ(data.SNS, "100001");
  EXPECT_TRUE(data.IsMobile);
  EXPECT_EQ(data.Battery, 87);
  // The serial number in the reply goes to SNS; SN and Name keep what they held before the call.
  EXPECT_EQ(data.SN, "FAKE0001");
  EXPECT_EQ(data.Name, "QUENTARIS TQ");
  EXPECT_EQ(ctx.CurSensorType, SensorTypes[18]);
}

TEST_F(Identify, BatteryOnlyForTheMainControllerType) {
  struct Case {
    uint8_t Ty, STy, Battery;
    uint8_t Expected;
  };
  // Type and subtype must both match: 4/40 and 2/50 each share one number with 4/50 and still keep
  // the old 7. A reported 0 is a real value and is stored.
  const Case cases[] = {{4, 50, 120, 120}, {4, 50, 0, 0}, {2, 55, 120, 7}, {4, 40, 120, 7}, {2, 50, 99, 7}};
  for (const auto& c : cases) {
    // Set again in each round, since a 4/50 case overwrites it.
    data.Battery = 7;
    DeviceReport r;
    r.Ty = c.Ty;
    r.STy = c.STy;
    r.Battery = c.Battery;
    wire->Replies = {IdentifyReply(r)};
    ASSERT_TRUE(IdentifyDevice(ctx, data));
    EXPECT_EQ(data.Battery, c.Expected) << int{c.Ty} << "/" << int{c.STy};
  }
}

TEST_F(Identify, SelectsTheDeviceTypeRow) {
  struct Case {
    uint8_t Ty, STy;
    uint16_t SwVer;
    int Row;  // -1: no row matches and the previous selection stays
  };
  // For 2/55 the version picks the row: 0xF300 and 0xF3AB share row 8, 0xF000 gives row 5 and
  // 0x01C1 matches none. For 4/50 both versions tried give row 18.
  const Case cases[] = {
      {4, 50, 0x01C1, 18}, {4, 50, 0xF3FF, 18}, {2, 55, 0xF300, 8},  {2, 55, 0xF3AB, 8},  {2, 55, 0x01C1, -1},
      {2, 51, 0xC900, 0},  {4, 40, 0x0100, 12}, {4, 40, 0x0700, 17}, {12, 1, 0x7800, 19}, {2, 55, 0xF000, 5},
  };
  for (const auto& c : cases) {
    // Row 3 is the known earlier selection that a case without a match has to leave in place.
    SelectSensorType(ctx, 3);
    DeviceReport r;
    r.Ty = c.Ty;
    r.STy = c.STy;
    r.SwVer = c.SwVer;
    r.MobileFlag = 0;
    // The second reply serves a version that makes IdentifyDevice read the calibration. The
    // assignment also drops a reply left unused by the round before.
    wire->Replies = {IdentifyReply(r), CalibrationReply({0, 0, 0, 0})};
    ASSERT_TRUE(IdentifyDevice(ctx, data));
    EXPECT_EQ(ctx.CurSensorType, SensorTypes[static_cast<std::size_t>(c.Row < 0 ? 3 : c.Row)])
        << int{c.Ty} << "/" << int{c.STy} << "/" << c.SwVer;
  }
}

TEST_F(Identify, DisplayTexts) {
  struct Case {
    uint16_t Lang;
    uint16_t HwVer;
    int32_t SerialNo;
    uint16_t SwVer;
    const char* Hw;
    const char* Sns;
    const char* Sw;
  };
  // 0xFFFF and -1 are the start values of fields not yet read, and show as unknown in the chosen
  // language. 0x0159 gives 0x15 * 10 + 9 = 219, so V02.19. Versions 217 and 218 are taken as plain
  // decimal numbers instead: by the same sum 217, which is 0x00D9, would come to 139. The smallest
  // serial number is written as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {1033, 0xFFFF, -1, 0xFFFF, "65535 = Unknown", "-1 = Unknown", "xFFFF = Unknown"},
      {1031, 0xFFFF, -1, 0xFFFF, "65535 = unbekannt", "-1 = unbekannt", "xFFFF = unbekannt"},
      {1036, 0xFFFF, -1, 0xFFFF, "65535 = Inconnu", "-1 = Inconnu", "xFFFF = Inconnu"},
      {1033, 0, 0, 217, "V0.00", "0", "V2.17"},
      {1033, 3, -5, 218, "V3.00", "-5", "V2.18"},
      {1033, 12, 2147483647, 0x01C1, "V12.00", "2147483647", "V02.81"},
      {1033, 1, -2147483647 - 1, 0x0159, "V1.00", "-2147483648", "V02.19"},
      {1033, 1, 42, 0x0009, "V1.00", "42", "V00.09"},
      {1033, 1, 42, 0xABCD, "V1.00", "42", "V274.93"},  // 0xABC * 10 + 0xD
  };
  for (const auto& c : cases) {
    ctx.LanguageId = c.Lang;
    ctx.DeviceInfo.HwVer = c.HwVer;
    ctx.DeviceInfo.SerialNo = c.SerialNo;
    ctx.DeviceInfo.SwVer = c.SwVer;
    std::string hw, sw, sns;
    FormatDeviceTexts(ctx, hw, sw, sns);
    EXPECT_EQ(hw, c.Hw);
    EXPECT_EQ(sns, c.Sns);
    EXPECT_EQ(sw, c.Sw);
  }
}

// Versions 217, 218 and 0x0128 ignore the flag and go by the calibration: the pairs 100/2000
// twice, all zeros or all ones mean mobile, other values do not. The newer version tried here goes
// by the flag, where 1 alone means mobile and 2 does not.
TEST_F(Identify, VariantRule) {
  struct Case {
    const char* Name;
    uint16_t SwVer;
    uint8_t MobileFlag;
    std::optional<std::array<uint16_t, 4>> Calibration;  // none: the device does not answer 113
    bool Mobile;
    TIOutCal LastIOutCal;  // only checked when the calibration is read
  };
  // 0xFFFF read as a signed 16-bit value is -1, so a device answering all ones and one not
  // answering at all leave the same result. In the same way 0x8000 becomes -32768.
  const TIOutCal none{-1, -1, -1, -1};
  const Case cases[] = {
      {"V02.19 flag 1", 0x0159, 1, std::nullopt, true, {}},
      {"V02.19 flag 0", 0x0159, 0, std::nullopt, false, {}},
      {"V02.19 flag 2", 0x0159, 2, std::nullopt, false, {}},
      {"V2.17 defaults", 217, 0, std::array<uint16_t, 4>{100, 2000, 100, 2000}, true, {100, 2000, 100, 2000}},
      {"V2.17 one calibrated",
       217,
       1,
       std::array<uint16_t, 4>{100, 2000, 101, 2000},
       false,
       {100, 2000, 101, 2000}},
      {"V2.18 zeros", 218, 0, std::array<uint16_t, 4>{0, 0, 0, 0}, true, {0, 0, 0, 0}},
      {"V01.88 all ones", 0x0128, 0, std::array<uint16_t, 4>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, true, none},
      {"V01.88 swapped",
       0x0128,
       0,
       std::array<uint16_t, 4>{2000, 100, 100, 2000},
       false,
       {2000, 100, 100, 2000}},
      {"V01.88 big value",
       0x0128,
       0,
       std::array<uint16_t, 4>{100, 2000, 100, 0x8000},
       false,
       {100, 2000, 100, -32768}},
      {"V2.17 no answer", 217, 0, std::nullopt, true, none},
  };
  for (const auto& c : cases) {
    DeviceReport r;
    r.Ty = 2;
    r.STy = 55;
    r.SwVer = c.SwVer;
    r.MobileFlag = c.MobileFlag;
    wire->Replies = {IdentifyReply(r)};
    if (c.Calibration) {
      wire->Replies.push_back(CalibrationReply(*c.Calibration));
    }
    // Cleared so that the frame count and the index below belong to this round alone.
    wire->Frames.clear();
    // Values that no case delivers: if they are still there afterwards, the calibration was not
    // touched.
    ctx.LastIOutCal = {1, 2, 3, 4};
    ASSERT_TRUE(IdentifyDevice(ctx, data)) << c.Name;
    EXPECT_EQ(data.IsMobile, c.Mobile) << c.Name;
    const bool older = c.SwVer == 217 || c.SwVer == 218 || c.SwVer == 0x0128;
    // The second request goes out even in the case where the device then stays silent.
    ASSERT_EQ(wire->Frames.size(), older ? 2u : 1u) << c.Name;
    if (older) {
      EXPECT_EQ(wire->Frames[1], (Bytes{0xF1, 0x00, 0x05, 113, 0x2E})) << c.Name;
      EXPECT_EQ(ctx.LastIOutCal, c.LastIOutCal) << c.Name;
    } else {
      EXPECT_EQ(ctx.LastIOutCal, (TIOutCal{1, 2, 3, 4})) << c.Name;
    }
  }
}

// A good identification comes first, so there is real state to lose. The failing replies carry
// another serial number and hardware version, which would show if anything were stored before the
// checks are done.
TEST_F(Identify, FailuresChangeNothingAndLeaveTheDeviceClosed) {
  wire->Replies = {IdentifyReply({})};
  ASSERT_TRUE(IdentifyDevice(ctx, data));
  const TDeviceData before = data;
  const TDeviceInfo infoBefore = ctx.DeviceInfo;
  const tSensorType typeBefore = ctx.CurSensorType;

  DeviceReport other;
  other.SerialNo = 5;
  other.HwVer = 9;
  Bytes wrongEcho = IdentifyReply(other);
  wrongEcho[3] = 38;
  Bytes wrongHeader = IdentifyReply(other);
  wrongHeader[0] = 0xE1;
  Bytes shortReply = IdentifyReply(other);
  // 84 of the 85 bytes: the header is right and the length alone makes it fail.
  shortReply.pop_back();
  for (const Bytes& reply : {Bytes{}, shortReply, wrongEcho, wrongHeader}) {
    wire->Replies = {reply};
    const int closes = wire->Closes;
    EXPECT_FALSE(IdentifyDevice(ctx, data));
    EXPECT_EQ(data, before);
    EXPECT_EQ(ctx.DeviceInfo, infoBefore);
    EXPECT_EQ(ctx.CurSensorType, typeBefore);
    // Exactly one close for each failed attempt, neither left out nor repeated.
    EXPECT_EQ(wire->Closes, closes + 1);
    EXPECT_FALSE(ctx.Link.IsOpen());
  }

  wire->OpenFails = true;
  const int opens = wire->Opens;
  EXPECT_FALSE(IdentifyDevice(ctx, data));
  // The fake counts successful opens, so the number stays as it was.
  EXPECT_EQ(wire->Opens, opens);
  EXPECT_EQ(data, before);
  EXPECT_FALSE(ctx.Link.IsOpen());
}

TEST_F(Identify, ExceptionClosesTheDeviceAndGoesOn) {
  // The fake compares this with the number of frames so far, so the very first write throws. The
  // device has to be closed before the exception reaches the caller.
  wire->ThrowOnWrite = 0;
  EXPECT_THROW(IdentifyDevice(ctx, data), std::runtime_error);
  EXPECT_EQ(wire->Closes, 1);
  EXPECT_FALSE(ctx.Link.IsOpen());
}

TEST_F(Identify, FailedCalibrationReadLeavesAllOnes) {
  // ReadIOutCal works on a link that is already open, unlike IdentifyDevice.
  ASSERT_EQ(ctx.Link.UsbOpen(0), FT_OK);
  EXPECT_EQ(ctx.LastIOutCal, (TIOutCal{0, 0, 0, 0}));  // start value before any read
  wire->Replies = {Bytes{0xF1, 0, 13, 113}};           // cut short
  ReadIOutCal(ctx);
  // A failed read replaces the zeros with -1, the same values as a device that answers all ones,
  // which the variant rule takes as mobile.
  EXPECT_EQ(ctx.LastIOutCal, (TIOutCal{-1, -1, -1, -1}));
}

// A successful probe leaves the device open for its caller to close; a failed one closes it
// itself.
TEST_F(Identify, ProbeAuxController) {
  Bytes answer(21, 0);
  answer[0] = 0xF1;
  // Command 38 is answered with 37 in byte 3; the same answer with 38 is refused further down.
  answer[3] = 37;
  wire->Replies = {answer};
  EXPECT_TRUE(ProbeAuxController(ctx, 0));
  // The checksum really is 0: the register ends at 0x80, whose low six bits are clear.
  EXPECT_EQ(wire->Frames.at(0), (Bytes{0xF1, 0x00, 0x05, 38, 0x00}));
  EXPECT_TRUE(wire->Calls.empty());  // the port keeps the settings of the identification before it
  EXPECT_TRUE(ctx.Link.IsOpen());
  ctx.Link.UsbClose(false);

  answer[3] = 38;
  wire->Replies = {answer};
  EXPECT_FALSE(ProbeAuxController(ctx, 0));
  EXPECT_FALSE(ctx.Link.IsOpen());
  EXPECT_FALSE(wire->IsOpen);

  EXPECT_FALSE(ProbeAuxController(ctx, 3));  // no such device
  EXPECT_FALSE(ctx.Link.IsOpen());
}

TEST(DeviceStartValues, ResetDeviceInfoAndFirstRow) {
  const TContext ctx;
  const TDeviceInfo& info = ctx.DeviceInfo;
  EXPECT_EQ(info.Info4, 0xFF);
  EXPECT_EQ(info.Ty, 0xFF);
  EXPECT_EQ(info.STy, 0xFF);
  EXPECT_EQ(info.MobileFlag, 0xFF);
  EXPECT_EQ(info.Info9, 0xFF);
  EXPECT_EQ(info.HwVer, 0xFFFF);
  EXPECT_EQ(info.SerialNo, -1);
  EXPECT_EQ(info.SwVer, 0xFFFF);
  EXPECT_EQ(info.Info18, 0xFFFFFFFFu);
  EXPECT_EQ(info.Info22, 0xFFFFFFFFu);
  // This field starts at 0, while the numeric fields around it start with all bits set.
  EXPECT_EQ(info.Info26, 0);
  EXPECT_EQ(info.Info28, 0xFFFFFFFFu);
  EXPECT_EQ(info.Info40, 0xFFFFFFFFu);
  EXPECT_EQ(info.Info44, 0xFFFF);
  EXPECT_EQ(info.Info46, 0xFFFF);
  EXPECT_EQ(info.Info48, 0xFF);
  EXPECT_EQ(std::string(info.InfoText.begin(), info.InfoText.end()), std::string(32, ' '));
  EXPECT_EQ(ctx.CurSensorType, SensorTypes[1]);
}

TEST(DeviceTypes, TableRules) {
  for (std::size_t row = 0; row < SensorTypes.size(); ++row) {
    const tSensorType& t = SensorTypes[row];
    EXPECT_EQ(t.Id, 19) << row;
    // The tag packs three numbers in decimal: type 4, subtype 50 gives 4050000 plus FW. A row
    // whose parts are edited needs its tag changed too.
    EXPECT_EQ(t.Tag, t.Ty * 1000000 + t.STy * 1000 + t.FW) << row;
    // Bit 14 is 0x4000: set in 0x94FFB of row 18, clear in 0x80FFB of row 8. The rows that have it
    // lie together at 12 to 18, so inserting or moving a row breaks this check.
    EXPECT_EQ(BitIsSet(14, static_cast<uint32_t>(t.Flags)), row >= 12 && row <= 18) << row;
  }
  EXPECT_EQ(SensorTypes[8].Flags, 0x80FFB);
  EXPECT_EQ(SensorTypes[18].Flags, 0x94FFB);
  EXPECT_EQ(SensorTypes[18].ACAE, 262143);
  EXPECT_EQ(SensorTypes[17].ACP, 261120);
  EXPECT_EQ(SensorTypes[9].TextTy, "TYPE 4-50 AUX");
  EXPECT_EQ(SensorTypes[12].TextV, "(V0.01)");
}

TEST(DeviceTypes, SelectCopiesTheRow) {
  TContext ctx;
  SelectSensorType(ctx, 12);
  EXPECT_TRUE(BitIsSet(14, static_cast<uint32_t>(ctx.CurSensorType.Flags)));
  EXPECT_EQ(ctx.CurSensorType.ACA, 8192);
  EXPECT_EQ(ctx.CurSensorType.ACAE, 64511);
  SelectSensorType(ctx, 9);
  EXPECT_EQ(ctx.CurSensorType.ACB, 64512);
  // Row 19 holds zeros in these fields, so a value left over from row 9, such as ACB 64512, would
  // show that the row was not copied whole.
  SelectSensorType(ctx, 19);
  const tSensorType& t = ctx.CurSensorType;
  for (const int32_t v : {t.Flags, t.ACP, t.PSize, t.ACB, t.ACBE, t.ACA, t.ACAE}) {
    EXPECT_EQ(v, 0);
  }
  // A row outside the table leaves the selection alone.
  SelectSensorType(ctx, 20);
  SelectSensorType(ctx, -1);
  EXPECT_EQ(ctx.CurSensorType, SensorTypes[19]);
}

}  // namespace
}  // namespace quentaris
