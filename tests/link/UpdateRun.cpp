// Headless update run for the link tests: load, identify, program, wait for the device, repeat.
#include "UpdateRun.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "DevUtils.h"
#include "HexLoader.h"
#include "Programming.h"
#include "Resources.h"

namespace quentaris::test {

int32_t FindDevice(TContext& ctx, const std::string& usbSerial) {
  uint32_t count = 0;
  if (ctx.Link.UsbDeviceCount(count) != FT_OK) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    std::string description;
    std::string serial;
    if (ctx.Link.UsbDescriptionByIndex(i, description) != FT_OK) continue;
    if (ctx.Link.UsbSerialByIndex(i, serial) != FT_OK) continue;
    if (description.starts_with("QUENTARIS TQ") && serial == usbSerial) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t WaitForReturn(TContext& ctx, const std::string& usbSerial, const std::string& deviceSerial,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int32_t idx = FindDevice(ctx, usbSerial);
    if (idx >= 0) {
      TDeviceData rec;
      rec.Idx = idx;
      if (IdentifyDevice(ctx, rec) && rec.SNS == deviceSerial) return idx;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string RunTwoStageUpdate(TContext& ctx, const std::string& usbSerial) {
  struct CloseAtEnd {
    TContext& Ctx;
    ~CloseAtEnd() { Ctx.Link.UsbClose(false); }
  } closeAtEnd{ctx};

  bool loaded = false;
  SelectSensorType(ctx, 18);
  if (!LoadFirmware(ctx, ResNameMainImage, loaded) || !loaded) return "load FW_32";
  std::remove(ctx.FwTempPath.c_str());

  TDeviceData rec;
  rec.Idx = FindDevice(ctx, usbSerial);
  if (rec.Idx < 0) return "find device";
  if (!IdentifyDevice(ctx, rec)) return "identify";
  if (const uint8_t code = ProgramMainController(ctx, rec.Idx, 0, 50); code != 0) {
    return "main controller, code " + std::to_string(code);
  }
  const int32_t back = WaitForReturn(ctx, usbSerial, rec.SNS, std::chrono::milliseconds(12500));
  if (back < 0) return "first return";
  if (!ProbeAuxController(ctx, back)) return "probe auxiliary controller";
  SelectSensorType(ctx, 9);
  if (!LoadFirmware(ctx, ResNameAuxImage, loaded) || !loaded) return "load FW_8";
  std::remove(ctx.FwTempPath.c_str());
  if (const uint8_t code = ProgramAuxController(ctx, 50, 100); code != 0) {
    return "auxiliary controller, code " + std::to_string(code);
  }
  // The second wait: the device restarts once more; whether it shows up again does not decide the outcome.
  WaitForReturn(ctx, usbSerial, rec.SNS, std::chrono::milliseconds(12500));
  return {};
}

std::vector<uint8_t> LoadedImage(const char* resource, int32_t row, int32_t& first, int32_t& last) {
  TContext ctx;
  ctx.FindResource = FindEmbeddedResource;
  SelectSensorType(ctx, row);
  bool loaded = false;
  if (!LoadFirmware(ctx, resource, loaded) || !loaded) return {};
  std::remove(ctx.FwTempPath.c_str());
  if (ctx.CurSensorType.ACB == 0) {
    first = ctx.CurSensorType.ACA;
    last = ctx.CurSensorType.ACAE;
  } else {
    first = 0;
    last = ctx.CurSensorType.ACB - 1;
  }
  return ctx.ImageBuf;
}

bool HoldsImage(const std::vector<uint8_t>& flash, const char* resource, int32_t row) {
  int32_t first = 0;
  int32_t last = 0;
  const auto image = LoadedImage(resource, row, first, last);
  if (image.empty() || last < first || flash.size() <= static_cast<std::size_t>(last)) return false;
  return std::equal(image.begin() + first, image.begin() + last + 1, flash.begin() + first);
}

}  // namespace quentaris::test
