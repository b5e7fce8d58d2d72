// Update and verify runs for the link tests through the core sequences, and the images to compare flash against.
#include "UpdateRun.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "DevUtils.h"
#include "HexLoader.h"
#include "Programming.h"
#include "HeadlessHost.h"
#include "Resources.h"
#include "UpdateSequence.h"
#include "VerifySequence.h"

namespace quentaris::test {

// Looks a device up by its USB serial, identifies it as a front end would, and hands that snapshot
// to the update or read sequence under a headless host. Both runs report as text, where an empty
// string means success. The image helpers work apart from any device: they load an embedded
// resource into a context of their own and compare a flash dump with it over the programmed range.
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

// Both lambdas share one offset through the shared_ptr, so it outlives this call and copies of the
// clock agree. A 500 ms sleep really takes 50 ms and adds 450 to the offset, so the clock still
// moves on by 500.
TClockSleep FastWatchClock() {
  auto extra = std::make_shared<std::atomic<int64_t>>(0);
  return TClockSleep{
      [extra] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(extra->load()); },
      [extra](std::chrono::milliseconds d) {
        const auto real = d / 10;
        std::this_thread::sleep_for(real);
        *extra += (d - real).count();
      }};
}

namespace {

// The device as a front end would show it: listed and identified. Empty on success, else what failed.
std::string Shown(TContext& ctx, const std::string& usbSerial, TDeviceData& shown) {
  shown.Idx = FindDevice(ctx, usbSerial);
  if (shown.Idx < 0) return "find device";
  if (ctx.Link.UsbDescriptionByIndex(static_cast<uint32_t>(shown.Idx), shown.Name) != FT_OK) return "find device";
  shown.SN = usbSerial;
  if (!IdentifyDevice(ctx, shown)) return "identify";
  // Only the successful path closes here, before the sequence starts; after an earlier return the
  // caller's CloseAtEnd does it.
  ctx.Link.UsbClose(false);
  return {};
}

// Declared ahead of the Shown call, so every return closes the link, and only after the host,
// built later, is destroyed.
struct CloseAtEnd {
  TContext& Ctx;
  ~CloseAtEnd() { Ctx.Link.UsbClose(false); }
};

}  // namespace

std::string RunTwoStageUpdate(TContext& ctx, const std::string& usbSerial) {
  const CloseAtEnd closeAtEnd{ctx};
  TDeviceData shown;
  if (std::string why = Shown(ctx, usbSerial, shown); !why.empty()) return why;

  TUpdateRequest request;
  request.Chosen = shown;
  request.Selected = shown;
  request.BuildIsMobile = shown.IsMobile;
  THeadlessUpdateHost host(ctx);
  const TUpdateOutcome outcome = RunUpdateSequence(ctx, host, request);
  if (outcome.Ok) return {};
  return std::string(StepName(outcome.FailedStep)) + ": " + DescribeFailure(outcome);
}

std::string RunVerify(TContext& ctx, const std::string& usbSerial, TReadOutcome& outcome) {
  const CloseAtEnd closeAtEnd{ctx};
  TDeviceData shown;
  if (std::string why = Shown(ctx, usbSerial, shown); !why.empty()) return why;

  TUpdateRequest request;
  request.Chosen = shown;
  request.Selected = shown;
  request.BuildIsMobile = shown.IsMobile;
  THeadlessUpdateHost host(ctx);
  // Written only once the device was shown; an earlier return leaves the caller's outcome as it
  // was.
  outcome = RunReadSequence(ctx, host, request, true);
  if (outcome.Steps.Ok) return {};
  return std::string(StepName(outcome.Steps.FailedStep)) + ": " + DescribeReadOutcome(outcome);
}

std::vector<uint8_t> LoadedImage(const char* resource, int32_t row, int32_t& first, int32_t& last) {
  TContext ctx;
  ctx.FindResource = FindEmbeddedResource;
  SelectSensorType(ctx, row);
  bool loaded = false;
  const bool prepared = LoadFirmware(ctx, resource, loaded);
  // Runs before the result is checked, so a failed load is cleaned up too.
  RemoveFwTempFile(ctx);
  // first and last stay unwritten here, so callers initialise them.
  if (!prepared || !loaded) return {};
  // A zero ACB selects the explicit range; otherwise ACB is a length, so 100 gives 0 to 99.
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
  // last is inclusive: a last of 99 needs at least 100 bytes of flash.
  if (image.empty() || last < first || flash.size() <= static_cast<std::size_t>(last)) return false;
  return std::equal(image.begin() + first, image.begin() + last + 1, flash.begin() + first);
}

}  // namespace quentaris::test
