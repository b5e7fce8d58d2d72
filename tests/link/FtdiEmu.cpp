// The FT232R model behind emulated usbfs nodes: URB submission and reaping, control and bulk transfers.
#include "FtdiEmu.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

namespace quentaris::test {

using sim::Clock;

namespace {

// The chip's vendor requests (bRequest of a vendor control transfer).
constexpr uint8_t kReqReset = 0x00;
constexpr uint8_t kReqModemCtrl = 0x01;
constexpr uint8_t kReqGetLatency = 0x0A;
constexpr uint8_t kReqSetLatency = 0x09;
constexpr uint8_t kReqPollModem = 0x05;
constexpr uint16_t kResetSio = 0;
constexpr uint16_t kFlushRx = 2;  // the host's receive side: bytes the chip holds for the host
constexpr uint16_t kFlushTx = 1;

constexpr std::size_t kPacket = 64;
constexpr uint8_t kStatus0 = 0x01;
constexpr uint8_t kStatus1 = 0x60;

std::vector<uint8_t> Utf16Descriptor(const std::string& text) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Device, configuration, interface and two bulk endpoint descriptors of an FT232R (bcdDevice 6.00).
std::vector<uint8_t> Descriptors(uint16_t productId) {
  return {
      18,
      1,
      0x00,
      0x02,
      0,
      0,
      0,
      8,
      0x03,
      0x04,
      static_cast<uint8_t>(productId & 0xFF),
      static_cast<uint8_t>(productId >> 8),
      0x00,
      0x06,
      1,
      2,
      3,
      1,
      // configuration
      9,
      2,
      32,
      0,
      1,
      1,
      0,
      0xA0,
      45,
      // interface
      9,
      4,
      0,
      0,
      2,
      0xFF,
      0xFF,
      0xFF,
      2,
      // endpoints: 0x81 IN, 0x02 OUT, 64 bytes
      7,
      5,
      0x81,
      2,
      64,
      0,
      0,
      7,
      5,
      0x02,
      2,
      64,
      0,
      0,
  };
}

// A USB 2.0 root hub: device, configuration, interface and its interrupt endpoint.
std::vector<uint8_t> RootHubDescriptors() {
  return {18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6B, 0x1D, 0x02, 0x00, 0x05, 0x06, 3, 2, 1, 1,
          9,  2, 25,   0,    1, 1, 0, 0xE0, 0,
          9,  4, 0,    0,    1, 9, 0, 0, 0,
          7,  5, 0x81, 3,    4, 0, 12};
}

}  // namespace

struct FtdiTestbed::Chip {
  struct Urb {
    UMockdevIoctlData* UrbData = nullptr;  // owned reference
    UMockdevIoctlData* Buffer = nullptr;   // child of UrbData
    UMockdevIoctlClient* Client = nullptr;
    Clock::time_point SubmittedAt;
    bool Discarded = false;
  };

  std::string Syspath;
  std::string Devnode;
  std::string Product;
  std::string Serial;
  std::shared_ptr<sim::SimDevice> Device;

  mutable std::mutex Mutex;
  UMockdevTestbed* Bed = nullptr;
  bool Gone = false;
  bool LeaveAfterSerial = false;
  bool Removed = false;  // the sysfs entry is gone and the removal announced
  bool KernelBound = true;
  uint8_t Latency = 16;
  std::deque<std::pair<uint8_t, Clock::time_point>> ToHost;  // reply bytes and when they are ready
  std::deque<Urb> Urbs;
  // The device's bus epoch each handle was opened in: a device that restarted or was unplugged since is
  // a new device to the bus, and old handles fail as they would after a re-enumeration.
  std::map<UMockdevIoctlClient*, uint64_t> ClientEpoch;
  FtdiTrace Trace;
};

struct FtdiTestbed::Impl {
  UMockdevTestbed* Bed = nullptr;
  std::vector<std::unique_ptr<Chip>> Chips;
  std::vector<std::string> Hubs;  // port paths of the hubs added for chips behind them

  // Device numbers on bus 1 in plug order; 1 is the root hub.
  [[nodiscard]] int NextDevnum() const { return static_cast<int>(Chips.size() + Hubs.size()) + 2; }

  // The sysfs path of the device at port ("1-2.4" lives in usb1/1-2/1-2.4), adding the hubs on the way:
  // libusb finds a device's parent by the sysfs name before its last '.', and takes the port numbers from
  // that chain of parents.
  std::string SysPathOf(const std::string& port) {
    std::string path = "/devices/pci0000:00/0000:00:14.0/usb1";
    for (std::size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
      const std::string hub = port.substr(0, dot);
      path += "/" + hub;
      if (std::find(Hubs.begin(), Hubs.end(), hub) != Hubs.end()) continue;
      const std::string devnum = std::to_string(NextDevnum());
      // A hub is a root hub's descriptors on a numbered port; nothing opens it.
      std::string record = "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
                           devnum + "\nA: idVendor=1d6b\nA: idProduct=0002\nA: busnum=1\nA: devnum=" + devnum +
                           "\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: speed=480\nH: descriptors=";
      for (uint8_t b : RootHubDescriptors()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        record += hex;
      }
      record += "\n";
      GError* error = nullptr;
      if (!umockdev_testbed_add_from_string(Bed, record.c_str(), &error)) {
        std::string what = error != nullptr ? error->message : "unknown";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("umockdev could not add the hub " + hub + ": " + what);
      }
      Hubs.push_back(hub);
    }
    return path + "/" + port;
  }
};

namespace {

UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  return out;
}

// Resolved blocks are returned with a reference of their own; the parent keeps one too.
struct Unref {
  UMockdevIoctlData* Data;
  ~Unref() {
    if (Data != nullptr) g_object_unref(Data);
  }
};

usbdevfs_urb* UrbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// Answers a control transfer (setup packet at the start of the buffer); returns the data length or -errno.
int Control(FtdiTestbed::Chip& chip, uint8_t* buf, int len) {
  if (len < 8) return -EINVAL;
  const uint8_t type = buf[0];
  const uint8_t request = buf[1];
  const auto value = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
  const auto index = static_cast<uint16_t>(buf[4] | (buf[5] << 8));
  const int length = buf[6] | (buf[7] << 8);
  uint8_t* data = buf + 8;
  const auto reply = [&](const std::vector<uint8_t>& bytes) {
    const int n = std::min<int>(static_cast<int>(bytes.size()), std::min(length, len - 8));
    std::memcpy(data, bytes.data(), static_cast<std::size_t>(n));
    return n;
  };

  if (type == 0x80 && request == 6 && (value >> 8) == 3) {  // GET_DESCRIPTOR, string
    switch (value & 0xFF) {
      case 0:
        return reply({4, 3, 0x09, 0x04});
      case 1:
        return reply(Utf16Descriptor("FTDI"));
      case 2:
        return reply(Utf16Descriptor(chip.Product));
      case 3: {
        const int n = reply(Utf16Descriptor(chip.Serial));
        if (chip.LeaveAfterSerial) chip.Gone = true;
        return n;
      }
      default:
        return -EPIPE;
    }
  }
  if ((type & 0x60) != 0x40) return -EPIPE;  // only vendor requests beyond the strings
  chip.Trace.Controls.push_back({request, value, index});
  chip.Trace.Events.push_back("ctl");
  switch (request) {
    case kReqReset:
      if (value == kResetSio || value == kFlushRx) chip.ToHost.clear();
      if ((value == kResetSio || value == kFlushTx) && chip.Device) chip.Device->ResetInput();
      return 0;
    case kReqSetLatency:
      chip.Latency = static_cast<uint8_t>(value & 0xFF);
      return 0;
    case kReqGetLatency:
      return reply({chip.Latency});
    case kReqPollModem:
      return reply({kStatus0, kStatus1});
    default:
      return 0;  // baud rate, line properties, flow control, modem lines: taken as they come
  }
}

// Fills an IN transfer as the chip does: 64-byte packets, each led by the two status bytes; a packet
// shorter than 64 bytes ends the transfer.
int BulkIn(FtdiTestbed::Chip& chip, uint8_t* buf, int len, Clock::time_point now) {
  int at = 0;
  while (at + 2 <= len) {
    buf[at] = kStatus0;
    buf[at + 1] = kStatus1;
    std::size_t n = 0;
    const std::size_t room = std::min<std::size_t>(kPacket, static_cast<std::size_t>(len - at)) - 2;
    while (n < room && !chip.ToHost.empty() && chip.ToHost.front().second <= now) {
      buf[at + 2 + static_cast<int>(n)] = chip.ToHost.front().first;
      chip.ToHost.pop_front();
      ++n;
    }
    at += static_cast<int>(2 + n);
    if (n < kPacket - 2) break;
  }
  return at;
}

bool ReadyForHost(const FtdiTestbed::Chip& chip, Clock::time_point now) {
  return !chip.ToHost.empty() && chip.ToHost.front().second <= now;
}

// Takes a chip off the bus: announced first, because libusb keeps its device lists from hotplug events.
void Remove(FtdiTestbed::Chip& chip) {
  if (chip.Removed) return;
  chip.Removed = true;
  umockdev_testbed_uevent(chip.Bed, chip.Syspath.c_str(), "remove");
  umockdev_testbed_remove_device(chip.Bed, chip.Syspath.c_str());
}

// A new handle belongs to the device as it is on the bus now (its address may be a freed client's).
void ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto& chip = *static_cast<FtdiTestbed::Chip*>(user);
  bool removedNow = false;
  {
    std::lock_guard lock(chip.Mutex);
    chip.ClientEpoch[client] = chip.Device ? chip.Device->Epoch() : 0;
    // A chip that left after its serial string was read disappears from the bus while the host opens it:
    // the host had it listed, and its hotplug thread learns of the removal in the middle of the open.
    if (chip.Gone && chip.LeaveAfterSerial && !chip.Removed) {
      Remove(chip);
      removedNow = true;
    }
  }
  // The open's first request waits until the host's hotplug thread has surely taken the event.
  if (removedNow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto& chip = *static_cast<FtdiTestbed::Chip*>(user);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const std::size_t size = (request >> _IOC_SIZESHIFT) & ((1u << _IOC_SIZEBITS) - 1);
  const auto complete = [client](long result, int err) {
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
  };

  std::lock_guard lock(chip.Mutex);
  const auto now = Clock::now();
  bool gone = chip.Gone;
  if (chip.Device) {
    const auto [at, fresh] = chip.ClientEpoch.try_emplace(client, chip.Device->Epoch());
    (void)fresh;
    if (!chip.Device->OnBus(now) || chip.Device->Epoch() != at->second) gone = true;
  }

  // Reaping works after the unplug too: the kernel hands back every URB, failed, then reports ENODEV.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    for (auto it = chip.Urbs.begin(); it != chip.Urbs.end(); ++it) {
      if (it->Client != client) continue;
      usbdevfs_urb* urb = UrbOf(it->UrbData);
      auto* buf = it->Buffer != nullptr ? it->Buffer->data : nullptr;
      const bool in = (urb->endpoint & 0x80) != 0;
      if (it->Discarded) {
        urb->status = -ENOENT;
        urb->actual_length = 0;
      } else if (gone) {
        urb->status = -ESHUTDOWN;
        urb->actual_length = 0;
      } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        const int r = Control(chip, buf, urb->buffer_length);
        urb->status = r < 0 ? r : 0;
        urb->actual_length = r < 0 ? 0 : r;
      } else if (in) {
        // Without data the chip sends its status bytes when the latency timer runs out.
        if (!ReadyForHost(chip, now) && now - it->SubmittedAt < std::chrono::milliseconds(chip.Latency)) {
          continue;
        }
        urb->status = 0;
        urb->actual_length = BulkIn(chip, buf, urb->buffer_length, now);
        chip.Trace.Events.push_back("in");
      } else {
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        chip.Trace.Events.push_back("out");
        if (chip.Device) {
          for (auto& reply : chip.Device->Receive(
                   std::span<const uint8_t>(buf, static_cast<std::size_t>(urb->buffer_length)), now)) {
            for (uint8_t b : reply.Bytes) chip.ToHost.emplace_back(b, reply.ReadyAt);
          }
        }
      }
      UMockdevIoctlData* target = Resolve(arg, 0, sizeof(void*));
      if (target == nullptr) return complete(-1, EFAULT);
      umockdev_ioctl_data_set_ptr(target, 0, it->UrbData);
      g_object_unref(target);
      if (it->Buffer != nullptr) g_object_unref(it->Buffer);
      g_object_unref(it->UrbData);
      chip.Urbs.erase(it);
      return complete(0, 0);
    }
    return complete(-1, gone ? ENODEV : EAGAIN);
  }
  if (gone) {
    return complete(-1, ENODEV);
  }

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* data = Resolve(arg, 0, size);
      if (data == nullptr) return complete(-1, EFAULT);
      Unref hold{data};
      const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(data->data, &caps, sizeof caps);
      return complete(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (chip.KernelBound) return complete(-1, EBUSY);
      return complete(0, 0);
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION:
      return complete(0, 0);
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* data = Resolve(arg, 0, size);
      if (data == nullptr) return complete(-1, EFAULT);
      Unref hold{data};
      if (!chip.KernelBound) return complete(-1, ENODATA);
      auto* gd = reinterpret_cast<usbdevfs_getdriver*>(data->data);
      std::strncpy(gd->driver, "ftdi_sio", sizeof gd->driver);
      return complete(0, 0);
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* data = Resolve(arg, 0, size);
      if (data == nullptr) return complete(-1, EFAULT);
      Unref hold{data};
      const auto* io = reinterpret_cast<usbdevfs_ioctl*>(data->data);
      if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!chip.KernelBound) return complete(-1, ENODATA);
        chip.KernelBound = false;
        chip.Trace.Events.push_back("detach");
        return complete(0, 0);
      }
      if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        chip.KernelBound = true;
        chip.Trace.Events.push_back("attach");
        return complete(0, 0);
      }
      return complete(-1, ENOTTY);
    }
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* data = Resolve(arg, 0, size);
      if (data == nullptr) return complete(-1, EFAULT);
      usbdevfs_urb* urb = UrbOf(data);
      FtdiTestbed::Chip::Urb entry;
      entry.UrbData = data;
      entry.Client = client;
      entry.SubmittedAt = now;
      if (urb->buffer_length > 0) {
        entry.Buffer =
            Resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
      }
      chip.Urbs.push_back(entry);  // keeps the reference Resolve gave
      return complete(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
      // The cancelled URB stays queued and is reaped next with -ENOENT, as the kernel hands it back.
      for (auto& u : chip.Urbs) {
        if (u.Client == client && u.UrbData->client_addr == *reinterpret_cast<gulong*>(arg->data)) {
          u.Discarded = true;
          return complete(0, 0);
        }
      }
      return complete(-1, EINVAL);
    }
    default:
      return complete(-1, ENOTTY);
  }
}

}  // namespace

FtdiTestbed::FtdiTestbed() : m_Impl(std::make_unique<Impl>()) {
  m_Impl->Bed = umockdev_testbed_new();
  // The root hub the chips hang off: libusb lists it and links every chip to it as its parent, so a
  // device list holds references to devices that are not FTDI chips.
  std::string record =
      "P: /devices/pci0000:00/0000:00:14.0/usb1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
      "E: BUSNUM=001\nE: DEVNUM=001\nA: idVendor=1d6b\nA: idProduct=0002\nA: busnum=1\nA: devnum=1\n"
      "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: speed=480\nH: descriptors=";
  for (uint8_t b : RootHubDescriptors()) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    record += hex;
  }
  record += "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(m_Impl->Bed, record.c_str(), &error)) {
    std::string what = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    g_object_unref(m_Impl->Bed);
    throw std::runtime_error("umockdev could not add the root hub: " + what);
  }
}

FtdiTestbed::~FtdiTestbed() {
  for (auto& chip : m_Impl->Chips) {
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(m_Impl->Bed, chip->Devnode.c_str(), &error);
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(m_Impl->Bed);
}

bool FtdiTestbed::Available() {
  // The library's own check looks at the testbed's variables, which exist only once a testbed does.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

int FtdiTestbed::Plug(const std::string& port, uint16_t productId, const std::string& product,
                      const std::string& serial, std::shared_ptr<sim::SimDevice> device) {
  auto chip = std::make_unique<Chip>();
  const std::string syspath = m_Impl->SysPathOf(port);
  const int devnum = m_Impl->NextDevnum();
  char devnode[64];
  std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
  const std::string devnumText = std::to_string(devnum);
  char productText[32];
  std::snprintf(productText, sizeof productText, "403/%x/600", productId);
  char pid[8];
  std::snprintf(pid, sizeof pid, "%04x", productId);

  // The record format is the only way to get a device node file along with the sysfs entry.
  std::string record =
      "P: " + syspath + "\nN: " + std::string(devnode + 5) +
      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + devnode +
      "\nE: BUSNUM=001\nE: DEVNUM=" + devnumText + "\nE: PRODUCT=" + productText +
      "\nA: idVendor=0403\nA: idProduct=" + pid + "\nA: product=" + product + "\nA: serial=" + serial +
      "\nA: manufacturer=FTDI\nA: busnum=1\nA: devnum=" + devnumText +
      "\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: speed=12\nH: descriptors=";
  for (uint8_t b : Descriptors(productId)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    record += hex;
  }
  record += "\n";
  GError* addError = nullptr;
  if (!umockdev_testbed_add_from_string(m_Impl->Bed, record.c_str(), &addError)) {
    std::string what = addError != nullptr ? addError->message : "unknown";
    if (addError != nullptr) g_error_free(addError);
    throw std::runtime_error("umockdev could not add the device: " + what);
  }
  chip->Bed = m_Impl->Bed;
  chip->Syspath = "/sys" + syspath;
  chip->Devnode = devnode;
  chip->Product = product;
  chip->Serial = serial;
  chip->Device = std::move(device);

  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect_data(handler, "handle-ioctl", reinterpret_cast<GCallback>(&HandleIoctl), chip.get(),
                        nullptr, static_cast<GConnectFlags>(0));
  g_signal_connect_data(handler, "client-connected", reinterpret_cast<GCallback>(&ClientConnected),
                        chip.get(), nullptr, static_cast<GConnectFlags>(0));
  GError* error = nullptr;
  const gboolean ok = umockdev_testbed_attach_ioctl(m_Impl->Bed, devnode, handler, &error);
  g_object_unref(handler);
  if (!ok) {
    std::string what = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev could not attach the ioctl handler: " + what);
  }
  // A backend that already runs learns of the new device from the hotplug event.
  umockdev_testbed_uevent(m_Impl->Bed, chip->Syspath.c_str(), "add");
  m_Impl->Chips.push_back(std::move(chip));
  return static_cast<int>(m_Impl->Chips.size()) - 1;
}

void FtdiTestbed::Unplug(int chip) {
  Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  std::lock_guard lock(c.Mutex);
  c.Gone = true;
  Remove(c);
}

void FtdiTestbed::LeaveAfterSerialRead(int chip) {
  Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  std::lock_guard lock(c.Mutex);
  c.LeaveAfterSerial = true;
}

void FtdiTestbed::DenyAccess(int chip, bool deny) {
  const Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  const std::string node = std::string(umockdev_testbed_get_root_dir(m_Impl->Bed)) + c.Devnode;
  if (::chmod(node.c_str(), deny ? 0000 : 0666) != 0) {
    throw std::runtime_error("cannot change the mode of " + node);
  }
}

bool FtdiTestbed::KernelDriverBound(int chip) const {
  const Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  std::lock_guard lock(c.Mutex);
  return c.KernelBound;
}

FtdiTrace FtdiTestbed::Trace(int chip) const {
  const Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  std::lock_guard lock(c.Mutex);
  return c.Trace;
}

void FtdiTestbed::ClearTrace(int chip) {
  Chip& c = *m_Impl->Chips.at(static_cast<std::size_t>(chip));
  std::lock_guard lock(c.Mutex);
  c.Trace = {};
}

}  // namespace quentaris::test
