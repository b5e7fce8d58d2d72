// Devices left half-updated: the history's word on them, and what a person is told to do about it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

// Marks each listed device whose last update stopped half-way, from the history store at historyPath. A
// history that cannot be read marks none and says so on err: it never stops a command.
void MarkUnfinished(std::vector<TListedDevice>& devices, const std::string& historyPath, std::ostream& err);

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

// The command that updates this one device: "quentaris-cli update --serial 100001" (--usb-serial for a
// device that does not answer identification, e.g. one held in its bootloader), with --force when the
// device reports newer firmware than the carried one.
std::string UpdateCommandFor(const TListedDevice& device, const std::u16string& carried);

// For a device held in a bootloader: "USB QT000001: in its main controller's bootloader, its firmware is
// incomplete; run `...` to finish it" (or why this program cannot). Empty for any other device.
std::string BootloaderNote(const TListedDevice& device, const TCarried& carried);

// The command that finishes a device held in a bootloader or marked unfinished; empty for any other, and
// for a device in a bootloader whose description names no variant or another than this build's.
std::string FinishCommand(const TListedDevice& device, const TCarried& carried);

// For a marked device: when its update stopped and at which step, and the command that finishes it.
std::string UnfinishedNote(const TListedDevice& device, const std::u16string& carried);

// After an attempt that did not succeed: what the device is left with and what to run next. Empty when
// there is nothing to add to the failure's own words (nothing was programmed and no retry helps as such).
std::string StateAfter(const TUpdateOutcome& outcome, const TListedDevice& device, const std::u16string& carried);

}  // namespace quentaris::cli
