// The plain-text reports of the command line: device table, carried images, history lines, update, plan,
// verify and read results.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "FirmwareInfo.h"
#include "History.h"
#include "ReadJobs.h"
#include "UpdateResult.h"

namespace quentaris::cli {

std::string Pad(std::string s, std::size_t width);
// "0x1F000"
std::string HexAddress(int32_t v);

// width: the terminal's columns, which the lines are fitted to (columns as narrow as their contents, the
// least needed one left out, long texts wrapped); 0 in a pipe or a file: the full lines, always alike.

// The devices, then those this user may not open, with the fix.
void WriteDeviceTable(std::ostream& out, const std::vector<TListedDevice>& devices,
                      const std::vector<TListedDevice>& noAccess, const TCarried& carried, std::size_t width = 0);
// "Next steps:" and one item per step.
void WriteSteps(std::ostream& out, const std::vector<std::string>& steps, std::size_t width = 0);
void WriteFirmwareText(std::ostream& out, const TFirmwareInfo& info);
// One attempt of the history; each is laid out on its own, so that a history of any length is written as it
// is read.
void WriteHistoryLine(std::ostream& out, const THistoryEntry& e, std::size_t width = 0);
void WriteHistoryText(std::ostream& out, const std::vector<THistoryEntry>& entries, std::size_t width = 0);
void WriteResultsText(std::ostream& out, const std::vector<TDeviceResult>& results);
// update --dry-run: per device its version now and carried, and what would be done or why not.
void WritePlanText(std::ostream& out, const std::vector<TDeviceResult>& results, const TCarried& carried,
                   std::size_t width = 0);
// verify and read: per device its outcome, then each controller read completely with its range and SHA-256,
// and the files a read wrote.
void WriteReadResultsText(std::ostream& out, const std::vector<TReadJobResult>& results);

}  // namespace quentaris::cli
