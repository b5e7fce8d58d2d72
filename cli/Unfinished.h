// Devices left half-updated: the history's word on them, and what a person is told to do about it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "DeviceWords.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

using quentaris::NeedsForce;
using quentaris::SetNamedProgram;
using quentaris::StateAfter;
using quentaris::UnfinishedWhy;
using quentaris::UpdateCommandFor;

// Marks each listed device whose last update stopped half-way, from the history store at historyPath. A
// history that cannot be read marks every device's HistoryUnknown with the reason and says so once on err:
// it never stops a command, and it never makes a device look finished.
void MarkUnfinished(std::vector<TListedDevice>& devices, const std::string& historyPath, std::ostream& err);

// The device reports the carried version, and only its history, which could not be read, could tell whether
// it is up to date: it is unknown, and updated only with --force.
bool HistoryLeavesUnknown(const TListedDevice& device, const TCarried& carried);
// The command that updates the device whatever it reports (with --force).
std::string ForceCommandFor(const TListedDevice& device, const TCarried& carried);
// For such a device: "100001: reports V2.81, but the update history cannot be read (...), so whether its last
// update finished is unknown; run `... --force` to update it anyway". Empty for any other.
std::string HistoryUnknownNote(const TListedDevice& device, const TCarried& carried);

// For a device held in a bootloader: "USB QT000001: in its main controller's bootloader, its firmware is
// incomplete; run `...` to finish it" (or why this program cannot). Empty for any other device.
std::string BootloaderNote(const TListedDevice& device, const TCarried& carried);

// The command that finishes a device held in a bootloader or marked unfinished; empty for any other, and
// for a device in a bootloader whose description names no variant or another than this build's.
std::string FinishCommand(const TListedDevice& device, const TCarried& carried);

// For a marked device: when its update stopped and at which step, and the command that finishes it.
std::string UnfinishedNote(const TListedDevice& device, const std::u16string& carried);

}  // namespace quentaris::cli
