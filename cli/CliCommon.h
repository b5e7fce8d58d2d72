// What the command-line commands share: the carried build, the link they open, failures before any device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CliApp.h"
#include "DeviceList.h"
#include "DeviceUpdate.h"
#include "DeviceWords.h"
#include "Progress.h"
#include "SimBus.h"

namespace quentaris::cli {

using quentaris::TCarried;
using quentaris::CarriedVersionText;
using quentaris::DeviceName;
using quentaris::NoAccessMessage;
using quentaris::ShownVersion;

// The firmware version and variant this program carries.
TCarried CarriedBuild();
// --version's text.
std::string VersionText();
// --version's document under --json: program_version, carried_version, build_variant.
std::string VersionJsonText();

// A failure that ends the command before any device is touched.
struct TFatal {
  TFatal() = default;
  TFatal(int code, std::string message) : Code(code), Message(std::move(message)) {}
  int Code = 0;
  std::string Message;
  std::vector<std::string> Next;  // what to do next, a sentence each
};

// Reports the failure (on standard error, and as the error document under --json); returns its code.
int Fail(const TCliOptions& o, TCliEnv& env, const TFatal& f);

// The link the options ask for, traced when --trace is given; null (fatal set) when it cannot start.
// simulated, when given, receives the simulated bus behind it (null for a real link).
std::shared_ptr<ILinkBackend> MakeBackend(const TCliOptions& o, TCliEnv& env, TFatal& fatal,
                                          std::shared_ptr<sim::SimBus>* simulated = nullptr);

// The options choose simulated devices (--simulate, or the link "sim" from --link, a station's configuration
// or QUENTARIS_LINK): their history and state are kept apart from real devices'. A backend a test gives
// stands in for whichever link was named.
bool SimulatedLink(const TCliOptions& o, const TCliEnv& env);

// Sets what follows from the devices being simulated or real: env.Simulated (their journal records are
// marked), the history store (unless the caller chose one) and the program the messages name in their
// commands. Called again once a station's configuration file has filled in the options.
void KeepSimulationApart(const TCliOptions& o, TCliEnv& env);

using quentaris::PrepareContext;

// The devices listed now, and apart from them those this user may not open; false (fatal set) when the
// driver cannot list them.
bool ListNow(const std::shared_ptr<ILinkBackend>& backend, std::vector<TListedDevice>& devices,
             std::vector<TListedDevice>& noAccess, TFatal& fatal);

// How the progress board shows itself on standard error, from the options and the terminal.
TBoardOptions BoardOptions(const TCliOptions& o, const TCliEnv& env);

// The width standard output's lines are fitted to: its terminal's columns, 0 (no limit) in a pipe or a file.
std::size_t OutWidth(const TCliEnv& env);

// Every outcome a device can have, each counted 0 (the summary event names them all).
std::map<std::string, int> OutcomeCounts();

}  // namespace quentaris::cli
