// Reading the station's configuration file and merging it under the command line's options.
#include "StationConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

namespace quentaris::cli {

namespace {

// Strips spaces, tabs and carriage returns from both ends. std::getline takes off only the line
// feed, so without '\r' here a file with CRLF line ends would carry it into the last value of each
// line. Text of nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool Given(const TCliOptions& o, const char* name) {
  return std::find(o.Given.begin(), o.Given.end(), name) != o.Given.end();
}

// The value of one key; false (why set) when the key does not take it.
bool ParseInt(const std::string& value, int low, int high, int& out, std::string& why) {
  // Three characters at most keep std::stoi from overflowing or throwing. Signs and inner blanks
  // are refused; "007" reads as 7, but "0001" is too long.
  const bool digits = !value.empty() && value.size() <= 3 &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) out = std::stoi(value);
  // `out` is looked at only once the digits have set it. It is also changed by a number outside
  // the range, so callers parse into a local first.
  if (!digits || out < low || out > high) {
    why = "takes a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  return true;
}

// The words are compared as written, so "Yes" is refused. `out` is left alone on failure.
bool ParseBool(const std::string& value, bool& out, std::string& why) {
  static const std::array<const char*, 4> yes{"yes", "true", "on", "1"};
  static const std::array<const char*, 4> no{"no", "false", "off", "0"};
  if (std::find(yes.begin(), yes.end(), value) != yes.end()) {
    out = true;
  } else if (std::find(no.begin(), no.end(), value) != no.end()) {
    out = false;
  } else {
    why = "takes yes or no";
    return false;
  }
  return true;
}

// A null `ending` accepts every absolute path. Nothing is expanded: "~/x.csv" fails because it
// does not begin with '/'.
bool ParsePath(const std::string& value, const char* ending, std::string& out, std::string& why) {
  if (value.empty() || value[0] != '/') {
    why = "takes an absolute path";
    return false;
  }
  if (ending != nullptr && !value.ends_with(ending)) {
    why = std::string("takes a file name ending in ") + ending;
    return false;
  }
  out = value;
  return true;
}

// Each branch stores into `c` only after the value has passed, so a refused value leaves its field
// as it was. `why` is worded to follow the key's name ("jobs" + "takes a number from 1 to 64");
// only the unknown-key message stands by itself.
bool ParseKey(const std::string& key, const std::string& value, TStationConfig& c, std::string& why) {
  if (key == "jobs") {
    int n = 0;
    if (!ParseInt(value, 1, 64, n, why)) return false;
    c.Jobs = n;
  } else if (key == "ports") {
    // Separated by spaces or commas; "ports =" with nothing means every port.
    std::string list = value;
    // With commas turned into spaces one scan handles both: "1-1, 1-2.3" gives "1-1" and "1-2.3",
    // and a run of separators adds no empty entry. An inner tab does not separate; it stays in the
    // path, which is then refused.
    std::replace(list.begin(), list.end(), ',', ' ');
    std::vector<std::string> ports;
    std::size_t at = 0;
    while ((at = list.find_first_not_of(' ', at)) != std::string::npos) {
      // After the last path find returns npos; the clamp to the list's size makes `end` a valid
      // position, and the next search then ends the loop.
      const std::size_t end = std::min(list.find(' ', at), list.size());
      ports.push_back(list.substr(at, end - at));
      at = end;
    }
    for (const std::string& p : ports) {
      if (!IsUsbPortPath(p)) {
        why = "takes USB port paths like 1-1.2, not " + p;
        return false;
      }
    }
    // An empty list is stored too. The optional is then set, unlike for a missing key, so
    // ApplyStationConfig replaces o.Ports with it.
    c.Ports = ports;
  } else if (key == "force") {
    bool b = false;
    if (!ParseBool(value, b, why)) return false;
    c.Force = b;
  } else if (key == "report") {
    std::string path;
    if (!ParsePath(value, nullptr, path, why)) return false;
    if (!path.ends_with(".csv") && !path.ends_with(".json")) {
      why = "takes a file name ending in .csv or .json";
      return false;
    }
    c.Report = path;
  } else if (key == "metrics") {
    // node_exporter's textfile collector reads only *.prom files: any other name would be ignored silently.
    std::string path;
    if (!ParsePath(value, ".prom", path, why)) return false;
    c.Metrics = path;
  } else if (key == "events") {
    std::string path;
    if (!ParsePath(value, nullptr, path, why)) return false;
    c.Events = path;
  } else if (key == "instance") {
    if (!IsInstanceName(value)) {
      why = std::string("takes ") + InstanceNameRule();
      return false;
    }
    c.Instance = value;
  } else if (key == "link") {
    if (value != "ftdi" && value != "tty" && value != "sim") {
      why = "takes ftdi, tty or sim";
      return false;
    }
    c.Link = value;
  } else if (key == "simulate") {
    int n = 0;
    if (!ParseInt(value, 0, 64, n, why)) return false;
    c.Simulate = n;
  } else {
    // ParseStationConfig recognises this message by its first words, "unknown key", and then
    // leaves out the key it otherwise puts in front; change both together.
    why = "unknown key \"" + key + "\" (the keys are jobs, ports, force, report, metrics, events, instance, link, "
          "simulate)";
    return false;
  }
  return true;
}

}  // namespace

// Explicit ASCII ranges keep the answer independent of the locale. The length is counted in bytes;
// bytes outside ASCII are refused.
bool IsInstanceName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@' || c == ':';
  });
}

// Repeats in words the characters and the limit that IsInstanceName tests, so the two have to
// change together.
const char* InstanceNameRule() { return "a name of letters, digits and - _ . @ : (at most 64)"; }

// Walks the path once, asking for a number before each separator. In "1-1.2" the '-' follows a
// digit and sets `dash`, which is what allows the '.', and the final 2 completes the last number.
// "1.2-1" fails at its '.', "1-1..2" at the second one.
bool IsUsbPortPath(const std::string& path) {
  bool digits = false;  // the current number has a digit
  bool dash = false;
  for (const char c : path) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if ((c == '-' && !dash) || (c == '.' && dash)) {
      if (!digits) return false;
      dash = true;
      digits = false;
    } else {
      return false;
    }
  }
  // Refuses what ended too early: an empty path, "1" without a dash, "1-1." without a last number.
  return dash && digits;
}

// Starts from an empty configuration, so nothing of an earlier call remains. It stops at the first
// bad line, when `config` may already hold the keys above it; use it only after true.
bool ParseStationConfig(std::istream& in, const std::string& fileName, TStationConfig& config, std::string& error) {
  config = TStationConfig{};
  std::set<std::string> seen;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of the first key.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    std::string where = fileName;
    where += ":" + std::to_string(number) + ": ";
    // The first '=' divides the line, so a value may contain further ones.
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      error = where;
      error += "expected KEY = VALUE, got \"" + text + "\"";
      return false;
    }
    const std::string key = Trim(text.substr(0, eq));
    const std::string value = Trim(text.substr(eq + 1));
    // A key given twice is most likely an edit gone wrong; which one would win is not obvious to the reader.
    if (!seen.insert(key).second) {
      error = where;
      error += "\"" + key + "\" is set twice";
      return false;
    }
    std::string why;
    // "jobs = 2 # two fixtures": '#' starts a comment only at the start of a line; after a value it is part
    // of the value, which a path would take silently.
    const std::size_t hash = value.find('#');
    const bool commentAfter =
        hash != std::string::npos && hash > 0 && (value[hash - 1] == ' ' || value[hash - 1] == '\t');
    // Runs even when a comment was found. "jobs = 2 # two" is already refused here as a number,
    // while "events = /data/e # mine" is taken as a path and refused only through commentAfter.
    const bool taken = ParseKey(key, value, config, why);
    if (!taken || commentAfter) {
      error = where;
      if (!why.starts_with("unknown key")) error += key + " ";
      error += taken ? "takes no comment after its value" : why;
      if (hash != std::string::npos) error += "; a comment (#) goes on a line of its own";
      return false;
    }
  }
  return true;
}

bool LoadStationConfig(const std::string& path, TStationConfig& config, std::string& error) {
  std::error_code ec;
  // Opening a folder read-only succeeds and only the read would fail, hence the test beforehand.
  // With `ec` a path that cannot be examined gives false instead of throwing, and open then
  // reports the reason.
  if (std::filesystem::is_directory(path, ec)) {
    error = "cannot read the configuration " + path + ": it is a folder";
    return false;
  }
  // Read through the descriptor, whose errno names the reason (missing, not readable by this user).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read the configuration " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may change errno.
      error = "cannot read the configuration " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  return ParseStationConfig(in, path, config, error);
}

// Each `c.X` asks whether the file set the key, not what its value is: "force = no" and "simulate
// = 0" are applied as well. The names must be spelled as in o.Given; the key ports belongs to the
// option --port.
void ApplyStationConfig(const TStationConfig& c, TCliOptions& o) {
  if (c.Jobs && !Given(o, "--jobs")) o.Jobs = *c.Jobs;
  if (c.Ports && !Given(o, "--port")) o.Ports = *c.Ports;
  if (c.Force && !Given(o, "--force")) o.Force = *c.Force;
  if (c.Report && !Given(o, "--report")) o.ReportPath = *c.Report;
  if (c.Metrics && !Given(o, "--metrics")) o.MetricsPath = *c.Metrics;
  // --events (standard output) or --events-file on the command line both take the place of the file's events.
  if (c.Events && !Given(o, "--events") && !Given(o, "--events-file")) o.EventsPath = *c.Events;
  if (c.Instance && !Given(o, "--instance")) o.Instance = *c.Instance;
  if (c.Link && !Given(o, "--link")) o.Link = *c.Link;
  if (c.Simulate && !Given(o, "--simulate")) o.Simulate = *c.Simulate;
}

std::string StationInstance(const TCliOptions& o) {
  if (!o.Instance.empty()) return o.Instance;
  if (!o.ConfigPath.empty()) {
    std::string stem = std::filesystem::path(o.ConfigPath).stem().string();
    // "station-" is 8 characters long: station-line1.conf gives "line1", while station-.conf keeps
    // "station-" rather than ending up with an empty name.
    if (stem.starts_with("station-") && stem.size() > 8) stem = stem.substr(8);
    if (!stem.empty()) return stem;
  }
  // The zeroed array and the length one short keep the name terminated even when gethostname has
  // to cut it.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') return host.data();
  return "station";
}

}  // namespace quentaris::cli
