// Reading both controllers back without changing them, for the verify and read commands of every front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DevContext.h"
#include "UpdateSequence.h"

namespace quentaris {

// What reading one controller gave.
enum class TReadResult : uint8_t {
  NotRead,     // not reached: an earlier step failed or the run stopped before it
  Read,        // read completely; nothing to compare with
  Matches,     // read completely and equal to the carried image
  Differs,     // read completely and not equal to the carried image
  ReadFailed,  // a command got no or a wrong answer, or a byte was never delivered
};

struct TControllerReadout {
  TReadResult Result = TReadResult::NotRead;
  // The programmed range, inclusive; known once the controller was reached.
  int32_t First = 0;
  int32_t Last = -1;
  std::vector<uint8_t> Bytes;  // First..Last as read; empty unless the read was complete
  std::string Sha256;          // of Bytes
  std::string CarriedSha256;   // of the carried image over the same range, when compared
  int32_t FirstDifference = -1;
  int32_t Differences = 0;  // bytes that differ from the carried image
  // A failed read: the programming sequence's result code and where (command, block or page address), and
  // whether the controller could not be reached because this user may not open the device.
  uint8_t Code = 0;
  TFailurePoint Failure;
  bool NoAccess = false;
};

struct TReadOutcome {
  // The steps as an update reports them (identification, battery, the device's return), with the verdict:
  // FailedStep is the step that stopped the run (VerifyMain or VerifyAux with the read's code, ProbeAux, an
  // earlier check, MainNotBack, Interrupted); when nothing stopped it, a controller that differs gives
  // VerifyMain or VerifyAux with ProgVerifyMismatch and Failure {-1, first differing address, differing
  // bytes}. Ok when both controllers were read and, when compared, match.
  TUpdateOutcome Steps;
  TControllerReadout Main;
  TControllerReadout Aux;
  // Whether each controller was sent its restart (its bootloader was entered), and whether the device
  // answered again after the main controller's; Steps.BackAfterAux tells it for the auxiliary one's.
  bool MainRestarted = false;
  bool BackAfterMain = false;
  bool AuxRestarted = false;
};

// Reads both controllers the way programming reaches them, and writes and erases nothing: the checks of the
// update (right device, identification, battery), then the main controller (command 34, the block reads,
// command 22, the watch), then the auxiliary controller (probe, commands 34, 34 and 41, the page reads,
// command 22, the second watch). Once a bootloader was entered, command 22 follows whatever the read gave,
// so the device is left running its firmware. With compare, both carried images are loaded first and each
// controller is compared with its own. A read that fails ends the run after that controller's restart; a
// difference does not. The stop request is looked at before each controller.
TReadOutcome RunReadSequence(TContext& ctx, IUpdateHost& host, const TUpdateRequest& request, bool compare);

// "matches", "differs", "read failed", "read", "not read"
[[nodiscard]] const char* ReadResultName(TReadResult result);
// One controller in words: "matches", "differs at 0x20000 (1 byte)", "read failed: ...".
[[nodiscard]] std::string DescribeReadout(const TControllerReadout& readout, bool aux);
// The whole run in words a technician can act on: both controllers, or the step that stopped it, and
// whether the device answered after its last restart.
[[nodiscard]] std::string DescribeReadOutcome(const TReadOutcome& outcome);

}  // namespace quentaris
