// Reading a plug/unplug script and playing it against the simulated bus.
#include "SimSchedule.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace quentaris::cli {

namespace {

// "V2.80" -> the identification's software number (0x01C0).
bool ParseVersion(const std::string& text, uint16_t& sw) {
  unsigned major = 0;
  unsigned minor = 0;
  char tail = 0;
  // Exactly two conversions must succeed: %2u takes at most two digits, so V2.805 and V2.80b both
  // leave a character for tail, return 3 and are refused. The limits keep the number below 10000,
  // so its encoded form fits in 16 bits.
  if (std::sscanf(text.c_str(), "V%u.%2u%c", &major, &minor, &tail) != 2 || major > 99 || minor > 99)
    return false;
  // Only the last decimal digit gets four bits of its own; those before it stay one binary number.
  // V2.80 gives 280, then 28 << 4 | 0 = 0x1C0, and V2.81 gives 0x1C1.
  const unsigned v = major * 100 + minor;
  sw = static_cast<uint16_t>((v / 10) << 4 | (v % 10));
  return true;
}

// stoi stops at the first character it cannot use, so used must reach the end: 50x is refused, not
// taken as 50. Text without a number, or one too large for int, throws and is refused too. value
// may be written even when the result is false.
bool ParseCount(const std::string& text, int lo, int hi, int& value) {
  try {
    std::size_t used = 0;
    value = std::stoi(text, &used);
    return used == text.size() && value >= lo && value <= hi;
  } catch (...) {
    return false;
  }
}

bool ParseSeconds(const std::string& text, double& value) {
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    // NaN and infinity, which stod accepts, fail these comparisons. The upper bound keeps the
    // later conversion to milliseconds below 1e10, well within long long.
    return used == text.size() && value >= 0 && value < 1e7;
  } catch (...) {
    return false;
  }
}

// CheckProperty accepts these names and DeviceFaultNames lists them, but their effect lies in
// ApplyProperties: a kind added here needs a test there too, or it will only clear the faults, as
// none does.
constexpr const char* kFaults[] = {"silent",     "write",      "main-verify",   "never-back", "aux-silent",
                                   "aux-verify", "read", "version-after", "none"};

bool CheckProperty(const std::string& key, const std::string& value) {
  uint16_t sw = 0;
  int n = 0;
  double s = 0;
  if (key == "version") return ParseVersion(value, sw);
  if (key == "variant") return value == "TQ" || value == "TQ-650";
  if (key == "battery") return ParseCount(value, 0, 100, n);
  if (key == "restart") return ParseSeconds(value, s);
  if (key == "fault") {
    for (const char* kind : kFaults) {
      if (value == kind) return true;
    }
    return false;
  }
  return false;
}

// Expects properties that passed CheckProperty: the parsers' results are not looked at here, and
// an unknown key is passed over in silence. A key that is absent leaves its setting as it was.
void ApplyProperties(const std::map<std::string, std::string>& props, sim::SimModel& m, sim::SimFaults& f) {
  for (const auto& [key, value] : props) {
    if (key == "version") {
      ParseVersion(value, m.SwVer);
    } else if (key == "variant") {
      m.MobileFlag = value == "TQ" ? 1 : 0;
    } else if (key == "battery") {
      int n = 0;
      ParseCount(value, 0, 100, n);
      m.Battery = static_cast<uint8_t>(n);
    } else if (key == "restart") {
      double s = 0;
      ParseSeconds(value, s);
      m.RestartTime = std::chrono::milliseconds(static_cast<long long>(s * 1000));
    } else if (key == "fault") {
      // Reset first, so that kinds from several plug lines do not add up; none matches no test
      // below and leaves just the reset.
      f = sim::SimFaults{};
      if (value == "silent") f.NoReply = true;
      if (value == "write") f.FailStatusAtBlock = 3;
      if (value == "main-verify") f.FlipMainFlashByte = 0x20000;
      if (value == "never-back") f.NeverComesBack = true;
      if (value == "aux-silent") f.AuxSilent = true;
      if (value == "aux-verify") f.FlipAuxFlashByte = 0x100;
      if (value == "read") f.ReadWrongEchoAtBlock = 2;
      // Updated, it reports the version it had before.
      if (value == "version-after") m.SwVerAfterUpdate = m.SwVer;
    }
  }
}

}  // namespace

// Stops at the first bad line and then leaves the events before it, unsorted, in the list, so the
// list is usable only after true.
bool ParseSchedule(std::istream& in, std::vector<TScheduleEvent>& events, std::string& error) {
  events.clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      error = "schedule line " + std::to_string(number) + ": " + why;
      return false;
    };
    TScheduleEvent e;
    e.Line = number;
    if (!ParseSeconds(w[0], e.At)) return fail("\"" + w[0] + "\" is no time in seconds");
    if (w.size() < 2) return fail("plug, unplug or stop expected after the time");
    if (w[1] == "stop") {
      if (w.size() != 2) return fail("stop takes nothing more");
      e.Kind = TScheduleEvent::TKind::Stop;
      events.push_back(e);
      continue;
    }
    if (w[1] != "plug" && w[1] != "unplug") return fail("\"" + w[1] + "\" is not plug, unplug or stop");
    e.Kind = w[1] == "plug" ? TScheduleEvent::TKind::Plug : TScheduleEvent::TKind::Unplug;
    if (w.size() < 3 || !ParseCount(w[2], 1, 999999, e.Device))
      return fail("a device number 1..999999 expected");
    if (e.Kind == TScheduleEvent::TKind::Unplug && w.size() != 3) return fail("unplug takes only the device");
    for (std::size_t i = 3; i < w.size(); ++i) {
      // A word without = gets an empty value, which CheckProperty refuses for every key, so the
      // message can quote the word as written. A key given twice on one line keeps its last value.
      const auto eq = w[i].find('=');
      const std::string key = eq == std::string::npos ? w[i] : w[i].substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
      if (!CheckProperty(key, value))
        return fail("\"" + w[i] + "\" is not a known property with a valid value");
      e.Properties[key] = value;
    }
    events.push_back(e);
  }
  // Script lines may stand in any order; Apply needs them sorted, since it stops at the first
  // event not yet due.
  std::stable_sort(events.begin(), events.end(),
                   [](const TScheduleEvent& a, const TScheduleEvent& b) { return a.At < b.At; });
  return true;
}

TSimSchedule::TSimSchedule(std::vector<TScheduleEvent> events, std::shared_ptr<sim::SimBus> bus,
                           std::chrono::milliseconds restart)
    : m_Events(std::move(events)), m_Bus(std::move(bus)), m_Restart(restart) {}

bool TSimSchedule::Apply(std::chrono::steady_clock::duration elapsed) {
  const double now = std::chrono::duration<double>(elapsed).count();
  bool stop = false;
  // m_Next only moves forward, so each event runs once and a late call catches up: with events at
  // 1, 2 and 5 s, a first call at 3 s carries out two. A stop does not end the loop, so later
  // events that are also due still take effect.
  for (; m_Next < m_Events.size() && m_Events[m_Next].At <= now; ++m_Next) {
    const TScheduleEvent& e = m_Events[m_Next];
    switch (e.Kind) {
      case TScheduleEvent::TKind::Stop:
        stop = true;
        break;
      case TScheduleEvent::TKind::Unplug: {
        const auto it = m_Devices.find(e.Device);
        if (it != m_Devices.end()) m_Bus->Unplug(it->second);
        break;
      }
      case TScheduleEvent::TKind::Plug: {
        // The lookup creates an empty entry for a number not seen before, which tells a new device
        // from a returning one. Unplugging leaves the entry in place, so the same device can come
        // back.
        auto& dev = m_Devices[e.Device];
        if (!dev) {
          // As the demo's devices: older firmware than the carried one, a short restart.
          sim::SimModel m;
          char usb[16];
          std::snprintf(usb, sizeof usb, "QT%06d", e.Device);
          m.UsbSerial = usb;
          m.SerialNo = 100000 + e.Device;
          m.SwVer = 0x01C0;
          m.SwVerAfterUpdate = 0x01C1;
          m.RestartTime = m_Restart;
          dev = std::make_shared<sim::SimDevice>(m);
        } else {
          m_Bus->Unplug(dev);  // plugged while plugged: out and in again
        }
        // Starts from the device's present settings, so a line that gives only battery keeps the
        // version and faults it had.
        sim::SimModel m = dev->Model();
        sim::SimFaults f = dev->Faults();
        ApplyProperties(e.Properties, m, f);
        dev->SetModel(m);
        dev->SetFaults(f);
        m_Bus->Plug(dev);
        break;
      }
    }
  }
  return stop;
}

bool CheckDeviceProperty(const std::string& key, const std::string& value) { return CheckProperty(key, value); }

void ApplyDeviceProperties(const std::map<std::string, std::string>& properties, sim::SimModel& model,
                           sim::SimFaults& faults) {
  ApplyProperties(properties, model, faults);
}

std::string DeviceFaultNames() {
  std::string names;
  for (const char* kind : kFaults) names += (names.empty() ? "" : "|") + std::string(kind);
  return names;
}

}  // namespace quentaris::cli
