// The update of one device, as every front end runs it: load, identify and check, program, wait, program, wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "DevContext.h"
#include "DevTypes.h"
#include "Programming.h"

namespace quentaris {

// The step an update stopped at; None when it succeeded.
enum class TUpdateStep : uint8_t {
  None,
  LoadMain,       // FW_32 could not be extracted or read, or the bytes read are not the carried ones
  WrongDevice,    // the device to program is not the one the user chose, or not of this build's variant
  Identify,       // the chosen device did not answer identification
  LowBattery,     // its battery is too low to program it
  ProgramMain,    // writing the main controller (or its bootloader commands) failed
  VerifyMain,     // the main controller's read-back failed or differs
  MainNotBack,    // the device did not come back after the main controller restarted
  ProbeAux,       // the auxiliary controller did not answer
  LoadAux,        // FW_8 could not be extracted or read, or the bytes read are not the carried ones
  ProgramAux,     // erasing or writing the auxiliary controller failed
  VerifyAux,      // the auxiliary controller's read-back failed or differs
  VersionAfter,   // after its last restart the device reports another version than the expected one
  Interrupted,    // the front end asked to stop
  Record,         // the attempt could not be put on record before its first change: nothing was changed
};

struct TUpdateOutcome;

// What the user chose and what the front end shows now.
struct TUpdateRequest {
  // The device shown when the update was asked for (Idx, SN, Name, SNS, IsMobile); empty when none was.
  std::optional<TDeviceData> Chosen;
  // The record the front end has selected now, after its last look at the bus; empty when none is.
  std::optional<TDeviceData> Selected;
  // This build's variant: only a device of the same variant may be programmed.
  bool BuildIsMobile = true;
  // Find the chosen device by its USB description and serial number wherever the driver lists it now,
  // instead of refusing when its index moved: for front ends that update several devices at once, whose
  // restarts move the others' indexes. The check of what was opened stays either way.
  bool FollowIndex = false;
  // The version the device must report after its last restart (the carried one); a device that reports
  // another has not taken the firmware although both flashes verified. Empty: not judged.
  std::u16string ExpectedVersion{};
  // Called once, right before the first command that changes a controller (entering the main bootloader),
  // with the outcome so far (the fresh identification): the front end records the attempt as begun, so that
  // a program that dies from here on still leaves the device known as unfinished. False (why set) when the
  // record could not be written: the device is not changed, and the update fails at TUpdateStep::Record.
  std::function<bool(const TUpdateOutcome& sofar, std::string& why)> BeforeFirstChange{};
  // The chosen device did not answer identification but this bootloader did (ProbeBootloaderAt): Chosen
  // and Selected then hold its index, USB description and serial, no device serial, and the variant its
  // description names. The update checks it is still there and in that bootloader (reads only), programs
  // the main controller (from the main bootloader) and restarts it, learns serial number and variant from
  // identification, and goes on with the auxiliary controller; from the auxiliary bootloader it programs
  // that controller alone and learns them after its restart. No battery reading is possible before.
  TBootloader FromBootloader = TBootloader::None;
};

struct TUpdateOutcome {
  bool Ok = false;
  TUpdateStep FailedStep = TUpdateStep::None;
  // The programming sequence's result code for the programming and verification steps, else 0.
  uint8_t Code = 0;
  // The fresh identification of the chosen device (valid from the Identify step on).
  TDeviceData Identified;
  bool Battery = false;  // the device reports its charge; Identified.Battery holds it
  // Where programming failed (command, block or page address), when it did.
  TFailurePoint Failure;
  // The step failed because this user may not open the device (the open was refused for its rights).
  bool NoAccess = false;
  // After a successful update: whether the device answered again after its last restart, and its
  // software version then.
  bool BackAfterAux = false;
  std::string SwAfter;
  // A command reached the main controller's bootloader: from then on a failure or a stop leaves the device
  // half-updated (its main controller may already report the new version) until an update succeeds.
  bool MainTouched = false;
  // The text of an unexpected error (an exception) that ended the update at FailedStep; empty otherwise.
  std::string Error;
  // FailedStep Record: why the attempt's record could not be written (the store and its error).
  std::string RecordError;
  // WrongDevice after a restart: the device found under the chosen USB strings answered identification with
  // another serial number or variant than the one seen before (AnsweredAs), and nothing more was sent to it.
  bool OtherAfterRestart = false;
  TDeviceData AnsweredAs{};
  // The update started with the device in this bootloader (the request's FromBootloader).
  TBootloader FromBootloader = TBootloader::None;
};

// What the sequence needs from the front end besides the context's IUiHost (progress, status text, waits).
class IUpdateHost {
 public:
  virtual ~IUpdateHost() = default;
  // The chosen device answered identification; a front end that shows its battery does so now.
  virtual void Identified(const TDeviceData& /*rec*/, bool /*reportsBattery*/) {}
  // Runs the reconnection watch for target (its Name, SN and SNS), starting after waitMs, and keeps the
  // front end alive until it has ended. The driver index where the device answered again, or -1.
  // found, when given, receives the freshly identified record; when the device did not answer again but another
  // one listed under its USB strings answered with another serial number, found receives that one (a host
  // that cannot tell leaves it empty).
  virtual int32_t WatchForReturn(const TDeviceData& target, uint32_t waitMs, TDeviceData* found) = 0;
  // Looked at between the stages, where stopping leaves no command half-done; true stops the update there.
  [[nodiscard]] virtual bool StopRequested() { return false; }
};

// Charge at or below which a device is not programmed.
inline constexpr uint8_t kLowBatteryLimit = 9;

// While it lives, every port the link opens must be the chosen device's (UsbLink::ExpectDevice); nothing is
// expected when the request has no chosen device.
class TExpectChosenDevice {
 public:
  TExpectChosenDevice(UsbLink& link, const TUpdateRequest& request);
  ~TExpectChosenDevice();
  TExpectChosenDevice(const TExpectChosenDevice&) = delete;
  TExpectChosenDevice& operator=(const TExpectChosenDevice&) = delete;

 private:
  UsbLink& m_Link;
};

// The checks before anything changes the device, as the update takes them: the selected record is the
// chosen device, the driver lists it (found by description and USB serial when following the index), it
// answers identification as the same device and variant, and its battery is not too low. Sends nothing but
// identification. False with out.FailedStep (WrongDevice, Identify or LowBattery) set; out.Identified and
// out.Battery hold the fresh identification; selectedIdx where the device is listed.
bool CheckChosenDevice(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, TUpdateOutcome& out,
                       int32_t& selectedIdx);

// attempt(idx) at the device's driver index; when the request follows the index and the open was refused
// before anything was sent (ProgOpenFailed), the device is looked up again and the attempt repeated, up to
// three more times. idx holds the index last tried.
uint8_t AtFollowedIndex(TContext& ctx, const TUpdateRequest& request, int32_t& idx,
                        const std::function<uint8_t(int32_t idx)>& attempt);

// What answered after a restart, at the index where the device was looked for.
enum class TBackProbe : uint8_t {
  Answered,     // the same device (serial number and variant) answered, and so did its auxiliary controller
  Silent,       // nothing answered identification or the probe (38), or the device is not listed
  OtherDevice,  // identification gave another serial number or variant: nothing more was sent
};

// After a restart: the device at backIdx, where the watch found it (or, when following the index and it
// is no longer there, wherever the driver lists its USB strings now; backIdx updated), must answer
// identification with expected's serial number and variant, and then, on the same open port, its
// auxiliary controller must answer the probe (38). The link stays open when it answered. seen receives
// what identification gave.
TBackProbe ProbeAuxAfterRestart(TContext& ctx, const TUpdateRequest& request, const TDeviceData& expected,
                                int32_t& backIdx, TDeviceData& seen);

// The update up to the first command that would change the device: the main image is loaded, the device
// checked as above, and the bytes the main controller would get checked against the build's digest. out.Ok
// tells whether the update would go on to program it.
TUpdateOutcome CheckUpdate(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request);

// Runs the update. The front end has asked the user and shown its progress bar; afterwards it shows the
// outcome, closes the link (the auxiliary stage leaves it open) and restarts its own scanning. The temporary
// image file is removed after each load. Before each controller is erased or written, the bytes about to be
// programmed are checked against the digest the build took of the carried image; a difference is a load
// failure and nothing of that controller is touched. An exception goes on to the caller.
TUpdateOutcome RunUpdateSequence(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request);
// The same, for front ends that report and record every attempt: an exception ends the update as a failure
// at the step that was under way, with its text in Error. One thrown while the device restarts for the last
// time leaves the update a success that was not seen back (both flashes verified).
TUpdateOutcome RunUpdateSequenceCatching(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request);

// The variant a USB description names: "QUENTARIS TQ" the mobile one (true), "QUENTARIS TQ-650" the
// stationary one (false); none for any other.
[[nodiscard]] std::optional<bool> VariantOfDescription(std::string_view description);

// For a device that did not answer identification: opens it at driver index idx (as the link expects) and
// asks with reads only whether its main or auxiliary bootloader answers (ProbeBootloader); closes it again.
[[nodiscard]] TBootloader ProbeBootloaderAt(TContext& ctx, int32_t idx);

// The right-device rule on what the front end shows: the selected record is the chosen device (same text,
// USB serial number and description) and of this build's variant.
[[nodiscard]] bool SelectedIsChosen(const TUpdateRequest& request);

// The driver lists the device with this USB description and serial number at index idx.
[[nodiscard]] bool ListedAt(UsbLink& link, int32_t idx, const std::string& name, const std::string& sn);
// Where the driver lists that device now; -1 when it does not.
[[nodiscard]] int32_t FindListed(UsbLink& link, const std::string& name, const std::string& sn);

// What to do about a device this user may not open.
inline constexpr const char* kNoAccessFix =
    "install the udev rule that comes with the package (70-quentaris.rules) and replug the device; a session "
    "without a seat (SSH) needs a group rule instead; see docs/real-device.md";

// In words a technician can act on: the step, what went wrong, and the result code.
[[nodiscard]] std::string DescribeFailure(const TUpdateOutcome& outcome);
[[nodiscard]] const char* StepName(TUpdateStep step);

}  // namespace quentaris
