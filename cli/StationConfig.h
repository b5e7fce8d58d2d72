// The station's configuration file (/etc/quentaris/station-NAME.conf): its keys, and how they meet the options.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "CliApp.h"

namespace quentaris::cli {

// What a configuration file sets; a key not in the file stays unset. Paths are absolute: a service runs in
// the root folder, where a relative path would mean something else than where the file was written.
struct TStationConfig {
  std::optional<int> Jobs;
  std::optional<std::vector<std::string>> Ports;
  std::optional<bool> Force;
  std::optional<std::string> Report;
  std::optional<std::string> Metrics;
  std::optional<std::string> Events;
  std::optional<std::string> Instance;
  std::optional<std::string> Link;
  std::optional<int> Simulate;
};

// "KEY = VALUE" lines; '#' starts a comment line, blank lines are allowed. False (error names the file and the
// line, "FILE:LINE: ...") for an unknown or repeated key or a value the key does not take.
bool ParseStationConfig(std::istream& in, const std::string& fileName, TStationConfig& config, std::string& error);
// Reads and parses the file; false (error set) when it cannot be read or parsed.
bool LoadStationConfig(const std::string& path, TStationConfig& config, std::string& error);

// Fills the options the command line did not give (o.Given) from the configuration: the command line wins.
void ApplyStationConfig(const TStationConfig& config, TCliOptions& o);

// The station's name in its metrics: --instance, else the NAME of a configuration file station-NAME.conf (the
// file's stem for other names), else this machine's host name.
std::string StationInstance(const TCliOptions& o);

// "1-1.2": bus, '-', then port numbers joined by '.', as sysfs names a USB device.
bool IsUsbPortPath(const std::string& path);

// The station's name in its metrics (their station label): --instance and instance = take the same names.
bool IsInstanceName(const std::string& name);
// "a name of letters, digits and - _ . @ : (at most 64)", for the messages that refuse one.
const char* InstanceNameRule();

}  // namespace quentaris::cli
