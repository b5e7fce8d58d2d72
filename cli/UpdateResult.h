// The outcome of one device in an update command, as the writers report it.
#pragma once

#include <cstddef>
#include <string>

#include "CliApp.h"
#include "DeviceList.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

struct TDeviceResult {
  TListedDevice Device;
  std::string Outcome;  // updated, up-to-date, skipped, refused, failed, interrupted
  int Exit = ExitOk;
  std::string Message;
  bool Ran = false;
  TUpdateOutcome Update;
  double Seconds = 0;
  std::size_t Line = 0;
};

}  // namespace quentaris::cli
