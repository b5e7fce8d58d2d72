// The update history's records: what one attempt was, its JSON line (export, import, fuzzing) and the paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "UpdateSequence.h"
#include "VerifySequence.h"

namespace quentaris {

// Start of an attempt: wall time for the record, monotonic time for its duration.
struct THistoryClock {
  std::chrono::system_clock::time_point Wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

// Why a store could not be opened or read, for what a person is told to do about it.
enum class THistoryFault {
  None,
  Busy,     // another program held it beyond the busy time
  Damaged,  // not a database, damaged pages, a store that was never completed, or no regular file at its path
  Newer,    // a newer version of the program wrote it, in a form this one cannot read
  Other,    // the system refused (rights, a read-only or full disk); its reason says what
};

struct THistoryEntry {
  // "update" or "verify"; a line without one (written before there were kinds) is an update.
  std::string Kind = "update";
  std::string Time;  // UTC, ISO 8601 with seconds ("2026-12-15T07:14:24Z")
  std::string FrontEnd;  // "window" or "cli"
  std::string DeviceSerial;
  std::string UsbSerial;
  std::string Description;
  // Texts are "" when unknown (written as null).
  std::string Variant;  // "TQ", "TQ-650"
  std::string VersionBefore;
  std::string VersionAfter;  // what the device reported after its last restart; unknown when it was not seen back
  std::string CarriedVersion;
  // "success" or "failure"; "started" while the attempt runs, and for good when its program died before
  // it ended (killed, a power cut).
  std::string Outcome;
  std::string FailedStep;  // StepName; "none" on success
  int ResultCode = 0;
  std::string Detail;  // DescribeFailure
  double DurationSeconds = 0;
  // The attempt reached the main controller's bootloader (TUpdateOutcome::MainTouched). Records written
  // before the field existed get it from their failed step.
  bool MainTouched = false;
  // Verify records only: each controller's result (ReadResultName) and the SHA-256 of what was read ("" when
  // it was not read completely).
  std::string MainResult;
  std::string AuxResult;
  std::string MainSha256;
  std::string AuxSha256;
  // Verify records only: a controller differs from the carried firmware while the device reports the carried
  // version, so the device is unfinished although nothing of this run changed it.
  bool FoundUnfinished = false;
};

// Version and other interface texts are ASCII; anything else shows as '?'.
std::string AsciiText(const std::u16string& s);

// The record of one attempt. The device's data come from its fresh identification when there was one,
// else from what the front end showed.
THistoryEntry MakeHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                               const TUpdateOutcome& outcome, const std::u16string& carriedVersion,
                               const THistoryClock& clock);

// The record of one verify run (kind "verify"): outcome "success" when both controllers match; the detail
// and the controllers' results say what differs or failed.
THistoryEntry MakeVerifyHistoryEntry(const std::string& frontEnd, const TUpdateRequest& request,
                                     const TReadOutcome& outcome, const std::u16string& carriedVersion,
                                     const THistoryClock& clock);

// UTC, ISO 8601 with seconds, as the records hold it.
std::string UtcTimeText(std::chrono::system_clock::time_point t);

// $XDG_STATE_HOME/quentaris, or ~/.local/state/quentaris; empty when neither XDG_STATE_HOME nor HOME is set.
std::string StateFolder();
// Where simulated runs (--simulate) keep what they record: StateFolder()/simulated, apart from real devices'.
std::string SimulatedStateFolder();
// The history store in the real or the simulated state folder (history.sqlite3); empty without a folder.
std::string HistoryPath(bool simulated = false);
// Creates folder (and its parents) and makes it owner-only; false when it is not a folder (a symbolic link
// to one is refused too).
bool MakePrivateFolder(const std::string& folder, std::string& error);

std::string HistoryLine(const THistoryEntry& entry);
// False (and error set) for a line that is not one history record.
bool ParseHistoryLine(const std::string& line, THistoryEntry& entry, std::string& error);

// Reads every record; a line that cannot be read is skipped and reported through skipped (line number, why).
std::vector<THistoryEntry> ReadHistory(std::istream& in,
                                       const std::function<void(int line, const std::string& why)>& skipped);
// The attempt that left this device half-updated: the newest attempt on it that touched its main controller,
// when that attempt failed or was stopped and no attempt has succeeded since. Attempts that stopped before
// the main controller change nothing either way; a verify that found it incomplete (FoundUnfinished) makes it
// unfinished too, and an attempt still "started" counts as one that failed. The device is judged twice: by its
// serial number with its USB serial number (two devices that share a USB serial number), and by its USB
// serial number alone (the adapter is inside the device, and a device may answer with another serial number
// after its main controller changed); either one finding it unfinished makes it unfinished. An empty
// deviceSerial (a device that does not answer now) goes by the USB serial alone.
std::optional<THistoryEntry> FindUnfinished(const std::vector<THistoryEntry>& entries,
                                            const std::string& deviceSerial, const std::string& usbSerial);

}  // namespace quentaris
