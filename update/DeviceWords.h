// What a person is told about one device: its name and version as shown, the commands that finish or update it.
#pragma once

#include <string>

#include "DeviceList.h"
#include "UpdateSequence.h"

namespace quentaris {

// The firmware this program carries: its version and variant.
struct TCarried {
  std::u16string Version;
  bool IsMobile = true;
};

// "V2.81"
std::string CarriedVersionText(const TCarried& carried);
// A device's software version as shown ("V2.80").
std::string ShownVersion(const std::string& sw);

// The device serial number, or "USB <serial>" for a device that did not answer identification or may not
// be opened (or where it is plugged, when not even its USB serial number is known).
std::string DeviceName(const TListedDevice& d);

// Why a device this user may not open is not updated, and what to do.
std::string NoAccessMessage();

// "main controller's bootloader" or "auxiliary controller's bootloader".
const char* BootloaderName(TBootloader b);

// What left the device unfinished, in words: "the update of <time> did not finish (<step>)", "the update of
// <time> never ended", "the verify of <time> found ..."; with its, "its update of ..." and so on.
std::string UnfinishedWhy(const THistoryEntry& entry, bool its = false);

// The one rule of list, update and station for a device that reports newer firmware than the carried one:
// it is not updated without --force, also when its last update did not finish.
[[nodiscard]] bool NeedsForce(const TDeviceData& device, bool identified, const std::u16string& carried);

// How a command this run names starts the program: "quentaris-cli", or for simulated devices
// "quentaris-cli --simulate=N", so that the command reaches the same (kept) simulated devices and never a
// real device with the same serial number. Set once per run, before any job starts.
void SetNamedProgram(const std::string& program);
// The program as messages name it ("quentaris-cli", "quentaris-cli --simulate").
std::string NamedProgramName();

// The command that updates this one device: "quentaris-cli update --serial 100001" (--usb-serial for a
// device that does not answer identification, e.g. one held in its bootloader), with --force when the
// device reports newer firmware than the carried one.
std::string UpdateCommandFor(const TListedDevice& device, const std::u16string& carried);
// The command that compares the device's firmware with the carried one (and records what it found).
std::string VerifyCommandFor(const TListedDevice& device);

// After an attempt that did not succeed: what the device is left with and what to run next. Empty when
// there is nothing to add to the failure's own words (nothing was programmed and no retry helps as such).
std::string StateAfter(const TUpdateOutcome& outcome, const TListedDevice& device, const std::u16string& carried);

// Where a stop left the device, and what to run: the two safe points are before either controller is written.
std::string InterruptedText(const TUpdateOutcome& outcome, const TListedDevice& device,
                            const std::u16string& carried);

}  // namespace quentaris
