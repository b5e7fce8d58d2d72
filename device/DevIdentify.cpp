// Identification of a device: the identify and calibration replies, display texts, variant, auxiliary probe.
#include <cstdio>
#include <string>

#include "DevUtils.h"

namespace quentaris {

namespace {

// Closes the device on every way out of an identification, also when an exception passes through.
class CloseGuard {
 public:
  // The guard keeps only a reference, so the link must outlive it; report goes to UsbClose
  // unchanged.
  CloseGuard(UsbLink& link, bool report) : m_Link(link), m_Report(report) {}
  ~CloseGuard() { m_Link.UsbClose(m_Report); }
  // A copy would close the same link a second time, so copying is barred.
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  UsbLink& m_Link;
  bool m_Report;
};

// Reply fields are big-endian; they are copied byte for byte into a host integer and swapped.
uint16_t Be16(const std::array<uint8_t, LinkBufSize>& rx, std::size_t at) {
  uint16_t raw = 0;
  // The bytes are joined low byte first and the swap turns them round: 0x12, 0x34 give 0x3412,
  // then 0x1234.
  raw = static_cast<uint16_t>(rx[at] | (rx[at + 1] << 8));
  return SwapWord16(raw);
}

uint32_t Be32(const std::array<uint8_t, LinkBufSize>& rx, std::size_t at) {
  const uint32_t raw = static_cast<uint32_t>(rx[at]) | (static_cast<uint32_t>(rx[at + 1]) << 8) |
                       (static_cast<uint32_t>(rx[at + 2]) << 16) | (static_cast<uint32_t>(rx[at + 3]) << 24);
  return SwapLong32(raw);
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buf[64];
  // snprintf returns the length the whole text would need, so a longer text is cut to the 63
  // characters that fit before the terminator; an error gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                           : sizeof buf - 1)
               : std::string();
}

// The number in an Info name is the field's byte offset in the reply. Byte 49 is left to
// IdentifyOpenDevice, which reads it for one device type only.
void DecodeDeviceInfo(const std::array<uint8_t, LinkBufSize>& rx, TDeviceInfo& info) {
  info.Info4 = rx[4];
  info.Info5 = rx[5];
  info.Ty = rx[6];
  info.STy = rx[7];
  info.MobileFlag = rx[8];
  info.Info9 = rx[9];
  info.HwVer = Be16(rx, 10);
  // Four bytes of 0xFF become -1 here, the value FormatDeviceTexts shows as unknown.
  info.SerialNo = static_cast<int32_t>(Be32(rx, 12));
  info.SwVer = Be16(rx, 16);
  info.Info18 = Be32(rx, 18);
  info.Info22 = Be32(rx, 22);
  info.Info26 = Be16(rx, 26);
  info.Info28 = Be32(rx, 28);
  info.Info32 = Be32(rx, 32);
  info.Info36 = Be32(rx, 36);
  info.Info40 = Be32(rx, 40);
  info.Info44 = Be16(rx, 44);
  info.Info46 = Be16(rx, 46);
  info.Info48 = rx[48];
}

// 0xFFFF is accepted as well, so values that ReadIOutCal could not read count as defaults.
constexpr bool IsDefaultFirstOrThird(uint16_t v) { return v == 0 || v == 100 || v == 0xFFFF; }
constexpr bool IsDefaultSecondOrFourth(uint16_t v) { return v == 0 || v == 2000 || v == 0xFFFF; }

}  // namespace

bool IdentifyDevice(TContext& ctx, TDeviceData& data) {
  if (ctx.Link.UsbOpen(static_cast<uint32_t>(data.Idx)) != FT_OK) {
    return false;
  }
  // Made only after the open succeeded, so a failed open is not followed by a close.
  CloseGuard guard(ctx.Link, true);
  return IdentifyOpenDevice(ctx, data);
}

bool IdentifyOpenDevice(TContext& ctx, TDeviceData& data) {
  ConfigurePort(ctx);
  if (!SendCommand(ctx, ctx.DeviceAddress, 37, 5, 85)) {
    return false;
  }
  // This refers to the live receive buffer, not a copy. Everything needed from the identify reply
  // must be taken before DetectMobile, which may receive another reply into the same buffer.
  const auto& rx = ctx.Link.RxBuf;
  TDeviceInfo& info = ctx.DeviceInfo;
  DecodeDeviceInfo(rx, info);
  if (info.Ty == 4 && info.STy == 50) {
    data.Battery = rx[49];
  }
  for (std::size_t i = 0; i < info.InfoText.size(); ++i) {
    info.InfoText[i] = static_cast<char>(rx[52 + i]);
  }

  // Sub-type 50 leaves the software number out of the tag, so it always finds its main-controller row.
  int32_t typeTag = info.Ty * 1000000 + info.STy * 1000;
  if (info.STy != 50) {
    // Only the high byte of the software number counts: type 4, sub-type 20 and 0x0159 give
    // 4020000 + 1 = 4020001.
    typeTag += info.SwVer >> 8;
  }
  // Without a matching row no type is selected here, and the identification still succeeds.
  for (std::size_t row = 0; row < SensorTypes.size(); ++row) {
    if (SensorTypes[row].Tag == typeTag) {
      SelectSensorType(ctx, static_cast<int32_t>(row));
      break;
    }
  }

  FormatDeviceTexts(ctx, data.Hw, data.Sw, data.SNS);
  // Needs the software text that FormatDeviceTexts has just written.
  data.IsMobile = DetectMobile(ctx, data.Sw);
  return true;
}

void FormatDeviceTexts(TContext& ctx, std::string& hw, std::string& sw, std::string& sns) {
  const TDeviceInfo& info = ctx.DeviceInfo;
  const std::string unknown = Narrow(CapL(ctx, 11));

  if (info.HwVer == 0xFFFF) {
    // The raw value stays visible, as in "65535 = ". The translated word is joined outside Format,
    // so the 64-byte buffer cannot cut it.
    hw = Format("%4.4d = ", static_cast<int>(info.HwVer)) + unknown;
  } else {
    hw = Format("V%d.%2.2d", static_cast<int>(info.HwVer), 0);
  }

  if (info.SerialNo == -1) {
    sns = Format("%d = ", static_cast<int>(info.SerialNo)) + unknown;
  } else {
    sns = Format("%d", static_cast<int>(info.SerialNo));
  }

  if (info.SwVer == 0xFFFF) {
    sw = Format("x%4.4X = ", static_cast<unsigned>(info.SwVer)) + unknown;
  } else if (info.SwVer == 217) {
    // 217 must be caught before the general rule, which would make it 13 * 10 + 9 = 139, "V01.39".
    sw = "V2.17";
  } else if (info.SwVer == 218) {
    sw = "V2.18";
  } else {
    // The bits above the lowest four count tens and the lowest four are added as units: 0x0159
    // gives 21 * 10 + 9 = 219, "V02.19".
    const int v = (info.SwVer >> 4) * 10 + (info.SwVer & 0x0F);
    sw = Format("V%2.2d.%2.2d", v / 100, v % 100);
  }
}

bool DetectMobile(TContext& ctx, const std::string& sw) {
  // The comparison is numeric, so "V02.19" counts as equal. A text beginning "xFFFF = " reads as
  // major 65535 and therefore takes the flag too.
  if (CompareVersions(Widen(sw), u"V2.19") >= 0) {
    return ctx.DeviceInfo.MobileFlag == 1;
  }
  // Older software has no variant flag: a device whose current outputs were calibrated is stationary.
  ReadIOutCal(ctx);
  const auto& cal = ctx.LastIOutCal;
  const auto u = [&](std::size_t k) { return static_cast<uint16_t>(cal[k]); };
  // One value off its defaults is enough for stationary: 100, 2000, 100, 1987 gives false. If the
  // calibration command failed, all four are 0xFFFF and the result is true.
  return IsDefaultFirstOrThird(u(0)) && IsDefaultSecondOrFourth(u(1)) && IsDefaultFirstOrThird(u(2)) &&
         IsDefaultSecondOrFourth(u(3));
}

void ReadIOutCal(TContext& ctx) {
  // Filled before the command, so that a failure cannot leave the values of an earlier device in
  // place.
  ctx.LastIOutCal.fill(static_cast<int16_t>(-1));
  if (!SendCommand(ctx, ctx.DeviceAddress, 113, 5, 13)) {
    return;
  }
  for (std::size_t k = 0; k < ctx.LastIOutCal.size(); ++k) {
    ctx.LastIOutCal[k] = static_cast<int16_t>(Be16(ctx.Link.RxBuf, 4 + 2 * k));
  }
}

// On true the link stays open and closing it falls to the caller; a refused command closes it
// here.
bool ProbeAuxController(TContext& ctx, int32_t index) {
  if (ctx.Link.UsbOpen(static_cast<uint32_t>(index)) != FT_OK) {
    return false;
  }
  // The auxiliary controller's programming goes on over this open link with the earlier port settings.
  if (SendCommand(ctx, ctx.DeviceAddress, 38, 5, 21)) {
    return true;
  }
  ctx.Link.UsbClose(false);
  return false;
}

// Hardware, serial and software numbers get the values that FormatDeviceTexts shows as unknown.
void ResetDeviceInfo(TContext& ctx) {
  TDeviceInfo& info = ctx.DeviceInfo;
  info.Info4 = 0xFF;
  info.Info5 = 0xFF;
  info.Ty = 0xFF;
  info.STy = 0xFF;
  info.MobileFlag = 0xFF;
  info.Info9 = 0xFF;
  info.HwVer = 0xFFFF;
  info.SerialNo = -1;
  info.SwVer = 0xFFFF;
  info.Info18 = 0xFFFFFFFFu;
  info.Info22 = 0xFFFFFFFFu;
  info.Info26 = 0;
  info.Info28 = 0xFFFFFFFFu;
  info.Info32 = 0xFFFFFFFFu;
  info.Info36 = 0xFFFFFFFFu;
  info.Info40 = 0xFFFFFFFFu;
  info.Info44 = 0xFFFF;
  info.Info46 = 0xFFFF;
  info.Info48 = 0xFF;
  info.InfoText.fill(' ');
}

}  // namespace quentaris
