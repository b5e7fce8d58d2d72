// What to do next when no QUENTARIS device was found: each step a command that works as written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CliCommon.h"

namespace quentaris::cli {

// What else the link saw on the bus.
struct TBusSeen {
  int Others = 0;             // devices the link lists whose description is not a QUENTARIS one
  std::string OtherExample;   // the first one's description
  int NoAccess = 0;           // devices that may be QUENTARIS devices but this user may not open
};

TBusSeen LookAtBus(const std::shared_ptr<ILinkBackend>& backend);

// The next steps, one sentence each: cable and power; the udev rule when other or closed devices are seen;
// the tty link when another link is in use; a simulated device to try the tool. command is the one that
// found nothing ("list", "update"), repeated with the options that choose the link.
std::vector<std::string> NoDeviceSteps(const TCliOptions& o, const TCliEnv& env, const TBusSeen& seen,
                                       const std::string& command);

// The word as a POSIX shell reads it back: quoted when it holds anything but plain characters.
std::string ShellWord(const std::string& word);

// The failure of a command that found no device at all, with the next steps.
TFatal NoDeviceFailure(const TCliOptions& o, const TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                       const std::string& command);

}  // namespace quentaris::cli
