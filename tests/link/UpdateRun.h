// The window's two-stage update and the check of both controllers, run headless over whatever backend a
// context's link has.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DevContext.h"
#include "VerifySequence.h"
#include "WorkerThread.h"

namespace quentaris::test {

// Index of the device with this USB serial whose description starts with "QUENTARIS TQ"; -1 if none.
int32_t FindDevice(TContext& ctx, const std::string& usbSerial);

// The watch's time runs ten times faster than its real sleeps: its 12.5 s limit costs about 1.3 s, while a
// simulated device's restart still takes its real time.
TClockSleep FastWatchClock();

// The update as the front ends run it, on the device with this USB serial. Empty on success, else the step
// that failed and why.
std::string RunTwoStageUpdate(TContext& ctx, const std::string& usbSerial);

// The check of both controllers against the carried images, as the front ends run it, on the device with
// this USB serial. Empty when both match, else the step and why; outcome holds what the check gave.
std::string RunVerify(TContext& ctx, const std::string& usbSerial, TReadOutcome& outcome);

// The image a resource holds, as loaded for the device-type row (range ACA..ACAE for row 18, 0..ACB-1
// for row 9), for comparing with what the device's flash holds afterwards.
std::vector<uint8_t> LoadedImage(const char* resource, int32_t row, int32_t& first, int32_t& last);

// The flash of a controller holds the image over the range its device-type row programs.
bool HoldsImage(const std::vector<uint8_t>& flash, const char* resource, int32_t row);

}  // namespace quentaris::test
