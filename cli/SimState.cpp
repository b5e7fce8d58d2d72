// The simulated devices' state file (devices.json in an owner-only folder), its lock, and --sim-device settings.
#include "SimState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FirmwareInfo.h"
#include "History.h"
#include "SimSchedule.h"

namespace quentaris::cli {

namespace {

using nlohmann::json;

// Keeps simulated devices from one run to the next in a JSON file that one process at a time may
// use. TSimStore's calls go in the order Open, Load, Save: Open secures the folder and takes a
// lock held until the store is destroyed, Load plugs devices into the bus from the file or from
// DemoModel, and Save writes the bus back. DeviceJson and DeviceFromJson are each other's inverse
// for the stored fields, with flash contents in a table of their own, found by digest. Stored
// devices beyond the number asked for are carried through unchanged.
constexpr const char* kStateFile = "devices.json";
constexpr const char* kLockFile = "devices.lock";
constexpr int kFormat = 1;

// Reads errno, so it belongs directly after the call that failed.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owner-only folder of this user, made when missing; a link or someone else's folder is refused.
bool OwnFolder(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Errno("cannot make the folder " + path);
    return false;
  }
  // lstat looks at a link itself, not at its target, so a link to a folder fails the S_ISDIR test
  // below. This is also what checks a path that mkdir found existing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = Errno("cannot look at " + path);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = path + " is not a folder of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    error = Errno("cannot make " + path + " owner-only");
    return false;
  }
  return true;
}

// Flash as the runs of bytes that are not erased (0xFF); gaps shorter than this stay inside a run.
constexpr std::size_t kGap = 32;

json FlashRuns(const std::vector<uint8_t>& flash) {
  static constexpr char kHex[] = "0123456789abcdef";
  json runs = json::array();
  std::size_t i = 0;
  while (i < flash.size()) {
    if (flash[i] == 0xFF) {
      ++i;
      continue;
    }
    // end moves only past a byte that is not erased, so the erased tail never enters the run.
    // Bytes 12 34, five of FF, then 56 give one run, 1234ffffffffff56; with 32 or more of FF
    // between them, the scan stops and 56 starts a run of its own.
    std::size_t end = i;
    std::size_t erased = 0;
    for (std::size_t j = i; j < flash.size() && erased < kGap; ++j) {
      if (flash[j] == 0xFF) {
        ++erased;
      } else {
        erased = 0;
        end = j + 1;
      }
    }
    std::string hex;
    hex.reserve((end - i) * 2);
    for (std::size_t j = i; j < end; ++j) {
      hex += kHex[flash[j] >> 4];
      hex += kHex[flash[j] & 15];
    }
    runs.push_back(json::array({i, hex}));
    i = end;
  }
  return runs;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool FlashFromRuns(const json& runs, std::size_t size, std::vector<uint8_t>& flash) {
  flash.assign(size, 0xFF);
  if (!runs.is_array()) return false;
  for (const json& run : runs) {
    if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() || !run[1].is_string()) return false;
    const std::size_t at = run[0].get<std::size_t>();
    const std::string& hex = run[1].get_ref<const std::string&>();
    // at is compared with size first, so that size - at cannot wrap below zero. In a flash of 256
    // bytes, a run at 250 may have 12 digits, which are 6 bytes, but not 14.
    if (hex.size() % 2 != 0 || at > size || hex.size() / 2 > size - at) return false;
    for (std::size_t k = 0; k < hex.size(); k += 2) {
      const int hi = HexDigit(hex[k]);
      const int lo = HexDigit(hex[k + 1]);
      if (hi < 0 || lo < 0) return false;
      flash[at + k / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return true;
}

// DeviceFromJson compares against these same words and takes one it does not know as the normal
// mode, so a changed name has to change in both places.
const char* ModeName(sim::SimMode m) {
  switch (m) {
    case sim::SimMode::Normal: return "firmware";
    case sim::SimMode::MainBoot: return "main-bootloader";
    case sim::SimMode::AuxBoot: return "aux-bootloader";
  }
  return "firmware";
}

// A new demo device: older firmware than the carried one (as --simulate always gave), USB serial QT00000N,
// serial number 100000+N.
sim::SimModel DemoModel(int n) {
  sim::SimModel model;
  char usb[16];
  std::snprintf(usb, sizeof usb, "QT%06d", n);
  model.UsbSerial = usb;
  model.SerialNo = 100000 + n;
  model.SwVer = 0x01C0;
  model.SwVerAfterUpdate = 0x01C1;
  model.RestartTime = std::chrono::seconds(2);
  return model;
}

json DeviceJson(const sim::SimDevice& dev, json& flashes) {
  const sim::SimModel m = dev.Model();
  const sim::SimDevice::Kept kept = dev.Keep();
  // Devices updated alike hold the same bytes: each flash content is stored once, by its digest.
  auto put = [&flashes](const std::vector<uint8_t>& bytes) {
    std::string digest = Sha256Hex(bytes.data(), bytes.size());
    if (!flashes.contains(digest)) flashes[digest] = FlashRuns(bytes);
    return digest;
  };
  // The restart time, the version after an update and the faults are not stored; a later run
  // starts with DemoModel's values for the first two.
  return json{{"usb_serial", m.UsbSerial},
              {"description", m.Description},
              {"serial", m.SerialNo},
              {"variant", m.MobileFlag != 0 ? "TQ" : "TQ-650"},
              {"hardware", m.HwVer},
              {"software", m.SwVer},
              {"battery", m.Battery},
              {"running", ModeName(kept.Mode)},
              {"written_since_restart", kept.Programmed},
              {"main_flash", put(kept.MainFlash)},
              {"aux_flash", put(kept.AuxFlash)}};
}

// A missing key or a value of the wrong type throws inside and comes out as false, as does a
// digest absent from the flash table. m and kept may be partly filled by then, so they must not be
// used after false.
bool DeviceFromJson(const json& d, const json& flashes, sim::SimModel& m, sim::SimDevice::Kept& kept) {
  try {
    m.UsbSerial = d.at("usb_serial").get<std::string>();
    m.Description = d.at("description").get<std::string>();
    m.SerialNo = d.at("serial").get<int32_t>();
    m.MobileFlag = d.at("variant").get<std::string>() == "TQ" ? 1 : 0;
    m.HwVer = d.at("hardware").get<uint16_t>();
    m.SwVer = d.at("software").get<uint16_t>();
    m.Battery = d.at("battery").get<uint8_t>();
    const std::string running = d.at("running").get<std::string>();
    kept.Mode = running == "main-bootloader" ? sim::SimMode::MainBoot
                : running == "aux-bootloader" ? sim::SimMode::AuxBoot
                                              : sim::SimMode::Normal;
    kept.Programmed = d.at("written_since_restart").get<bool>();
    // Sizes come from a default device, not from the file, so a run that reaches past the end of
    // the simulated flash is refused.
    const sim::SimDevice probe;  // the flash sizes
    return FlashFromRuns(flashes.at(d.at("main_flash").get<std::string>()), probe.MainFlash().size(),
                         kept.MainFlash) &&
           FlashFromRuns(flashes.at(d.at("aux_flash").get<std::string>()), probe.AuxFlash().size(),
                         kept.AuxFlash);
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

bool ParseSimDeviceSetting(const std::string& text, TSimDeviceSetting& setting, std::string& error) {
  setting = TSimDeviceSetting{};
  std::string rest = text;
  if (const auto colon = rest.find(':'); colon != std::string::npos) {
    const std::string n = rest.substr(0, colon);
    // The length and digit tests come before stoi, so it cannot throw here: 64 passes, while 65, 0
    // and 100 are refused.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) < 1 ||
        std::stoi(n) > 64) {
      error = "--sim-device " + text + ": \"" + n + "\" is no device number from 1 to 64";
      return false;
    }
    setting.Device = std::stoi(n);
    rest.erase(0, colon + 1);
  }
  std::istringstream parts(rest);
  // From 3:version=V2.80,battery=40 this gets two parts, for device 3. An empty part between two
  // commas has no = and is refused; text that yields no part at all is caught after the loop.
  for (std::string part; std::getline(parts, part, ',');) {
    const auto eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (eq == std::string::npos || !CheckDeviceProperty(key, value)) {
      error = "--sim-device " + text;
      error += ": \"" + part;
      error += "\" is not one of version=V2.80, variant=TQ|TQ-650, battery=0..100, restart=SECONDS, fault=";
      error += DeviceFaultNames();
      return false;
    }
    setting.Properties[key] = value;
  }
  if (setting.Properties.empty()) {
    error = "--sim-device " + text + ": no property given";
    return false;
  }
  return true;
}

// The simulated devices live beside the simulated runs' own history.
std::string SimulatedFolder() { return SimulatedStateFolder(); }

TSimStore::~TSimStore() {
  // Closing the descriptor also gives up the lock. A negative one was never opened, which covers
  // an Open that failed half way.
  if (m_Lock >= 0) ::close(m_Lock);
  if (m_Dir >= 0) ::close(m_Dir);
}

bool TSimStore::Open(const std::string& folder, std::string& error) {
  m_Folder = folder;
  // The state base folder itself may not exist yet on a fresh account.
  std::error_code ignored;
  // For a folder a/b/c this makes a, while b and c are made or checked owner-only by OwnFolder.
  // The error can be ignored, because OwnFolder fails with a message of its own if a is still
  // missing.
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path().parent_path(), ignored);
  if (!OwnFolder(std::filesystem::path(folder).parent_path().string(), error) || !OwnFolder(folder, error))
    return false;
  // The files are opened relative to this descriptor from here on, so they stay in the folder that
  // was opened even if its path is renamed.
  m_Dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_Dir < 0) {
    error = Errno("cannot open " + folder);
    return false;
  }
  // The lock needs a file of its own: Save replaces devices.json by renaming, and a lock on the
  // old file would not hold back a process that opens the new one.
  m_Lock = ::openat(m_Dir, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_Lock < 0) {
    error = Errno("cannot open " + folder + "/" + kLockFile);
    return false;
  }
  if (::flock(m_Lock, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? "the simulated devices are in use by another quentaris-cli --simulate; wait for it to end"
                : Errno("cannot lock " + folder + "/" + kLockFile);
    return false;
  }
  return true;
}

bool TSimStore::Load(int count, bool reset, const std::shared_ptr<sim::SimBus>& bus, std::string& error) {
  m_Bus = bus;
  json file = json::object();
  // With reset the file is not even read: each device starts as DemoModel gives it, m_Beyond ends
  // up empty, and the next Save leaves out all that was stored before. A file that does not exist
  // yet leads to the same fresh start.
  if (!reset) {
    const int fd = ::openat(m_Dir, kStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      error = Errno("cannot read " + m_Folder + "/" + kStateFile);
      return false;
    }
    if (fd >= 0) {
      std::string text;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      // With exceptions turned off, text that is not JSON gives a discarded value, which the next
      // test turns into the message.
      file = json::parse(text, nullptr, false);
      if (file.is_discarded() || !file.is_object() || file.value("format", 0) != kFormat ||
          !file.contains("devices") || !file["devices"].is_array()) {
        error = m_Folder + "/" + kStateFile +
                " cannot be read; quentaris-cli --simulate --reset starts the simulated devices afresh";
        return false;
      }
    }
  }
  const json devices = file.value("devices", json::array());
  const json flashes = file.value("flash", json::object());
  for (int n = 1; n <= count; ++n) {
    sim::SimModel model = DemoModel(n);
    sim::SimDevice::Kept kept;
    // Devices are matched by position: device 1 is entry 0. With two stored and a count of 3, the
    // first two are restored and the third is new.
    const auto i = static_cast<std::size_t>(n - 1);
    if (i < devices.size() && !DeviceFromJson(devices[i], flashes, model, kept)) {
      error = m_Folder + "/" + kStateFile + " holds device " + std::to_string(n) +
              " in a form this program cannot read; quentaris-cli --simulate --reset starts afresh";
      return false;
    }
    auto dev = bus->Plug(model);
    if (i < devices.size()) dev->Restore(kept);
  }
  // With five devices stored and a count of 2, entries 2 to 4 are kept as text. Save puts them
  // back after the devices of the bus, so a smaller run does not lose them.
  m_Beyond.clear();
  for (std::size_t i = static_cast<std::size_t>(count); i < devices.size(); ++i) m_Beyond.push_back(devices[i].dump());
  return true;
}

bool TSimStore::Save(std::string& error) {
  // Without a Load there is nothing to store, and the file is left untouched.
  if (!m_Bus) return true;
  json flashes = json::object();
  json devices = json::array();
  for (const auto& dev : m_Bus->Devices()) devices.push_back(DeviceJson(*dev, flashes));
  for (const std::string& d : m_Beyond) {
    const json kept = json::parse(d);
    devices.push_back(kept);
  }
  // The flashes of devices beyond this run's count come along unchanged: the old file's entries they name.
  if (!m_Beyond.empty()) {
    // Has to be read before the rename below replaces it, since Load kept only the digests of
    // these devices, not their flash contents.
    const int fd = ::openat(m_Dir, kStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::string text;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      const json old = json::parse(text, nullptr, false);
      if (old.is_object() && old.contains("flash") && old["flash"].is_object()) {
        for (const auto& [digest, runs] : old["flash"].items()) {
          // Equal digests stand for equal bytes, so an entry already made by this run can stay.
          if (!flashes.contains(digest)) flashes[digest] = runs;
        }
      }
    }
  }
  const std::string text = json{{"format", kFormat}, {"devices", devices}, {"flash", flashes}}.dump(1) + "\n";
  // A new file beside the old one, renamed over it once complete: a reader sees the old or the new, whole.
  const std::string temp = std::string(kStateFile) + ".tmp";
  // The name is fixed, which works because the lock admits one writer; O_TRUNC empties what a run
  // that was cut short may have left there.
  const int fd = ::openat(m_Dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Errno("cannot write " + m_Folder + "/" + temp);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; any other failure leaves done short of the size, which the test below notices.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename, so that devices.json does not come to name a
  // file whose contents are not there yet after a crash.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::renameat(m_Dir, temp.c_str(), m_Dir, kStateFile) != 0) {
    error = Errno("cannot write " + m_Folder + "/" + kStateFile);
    ::unlinkat(m_Dir, temp.c_str(), 0);
    return false;
  }
  ::fsync(m_Dir);
  return true;
}

}  // namespace quentaris::cli
