// The virtual bus: which simulated devices are listed, opening them, and the timing of bytes on the line.
#include "SimBus.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

namespace quentaris::sim {

namespace {

using Nanos = std::chrono::nanoseconds;

// 115200 baud, 8N1: ten bit times per byte.
constexpr Nanos kByteTime{1'000'000'000LL * 10 / 115200};
// An FTDI full-speed bulk packet carries two modem-status bytes, leaving this much payload.
constexpr std::size_t kPacketPayload = 62;
constexpr uint32_t kDefaultReadMs = 1200;

struct Entry {
  std::shared_ptr<SimDevice> Device;  // null for a foreign FTDI product
  std::string Description;            // foreign products only
  std::string Serial;
  uint64_t PlugId = 0;
  bool NoAccess = false;
};

}  // namespace

struct SimBus::Impl {
  mutable std::mutex Mutex;
  std::vector<Entry> Entries;
  std::set<uint64_t> OpenIds;  // the driver lets one handle own a device at a time
  bool CountFails = false;
  std::function<Clock::time_point()> NowFn;
  std::function<void(Clock::duration)> WaitFn;
  SimPacing Pacing;
  uint64_t NextPlugId = 1;
  std::atomic<int> OpenCount{0};
  std::atomic<int> OpenPorts{0};

  Clock::time_point Now() const {
    std::function<Clock::time_point()> fn;
    {
      std::lock_guard lock(Mutex);
      fn = NowFn;
    }
    return fn ? fn() : Clock::now();
  }

  // An instant read that would have waited this long.
  void Waited(Clock::duration d) const {
    std::function<void(Clock::duration)> fn;
    {
      std::lock_guard lock(Mutex);
      fn = WaitFn;
    }
    if (fn && d > Clock::duration::zero()) {
      fn(d);
    }
  }

  // Entries the driver lists right now, in list order. Caller holds Mutex.
  std::vector<const Entry*> Listed(Clock::time_point now) const {
    std::vector<const Entry*> out;
    for (const Entry& e : Entries) {
      if (!e.Device || e.Device->OnBus(now)) {
        out.push_back(&e);
      }
    }
    return out;
  }

  // Caller holds Mutex.
  static TLinkEntry Describe(const Entry& e) {
    TLinkEntry out;
    out.Description = e.Device ? e.Device->Model().Description : e.Description;
    out.Serial = e.Device ? e.Device->Model().UsbSerial : e.Serial;
    out.NoAccess = e.NoAccess;
    out.VendorId = 0x0403;
    out.ProductId = 0x6001;
    // A hub on root port 1 with a socket per plug: the path stays the device's while it is plugged.
    out.PortPath = "1-1." + std::to_string(e.PlugId);
    return out;
  }

  bool StillPlugged(uint64_t plugId) const {
    std::lock_guard lock(Mutex);
    return std::any_of(Entries.begin(), Entries.end(), [&](const Entry& e) { return e.PlugId == plugId; });
  }

  void Release(uint64_t plugId) {
    std::lock_guard lock(Mutex);
    OpenIds.erase(plugId);
    --OpenPorts;
  }
};

namespace {

// One open handle. Instant pacing hands out every reply byte that is due within the read's deadline at
// once, so tests see time-outs without waiting for them. Real-time pacing models the line and the chip:
// a request occupies the transmit line for N byte times and Write returns when it has left; a reply starts
// when the device has it ready and the receive line is free, and its bytes reach the chip one byte time
// apart. The chip hands bytes to the host in USB packets of at most 62 bytes: a packet leaves as soon as
// 62 bytes wait, or when the latency timer runs out. The timer restarts with every packet and, with
// nothing to send, keeps ticking (the chip then sends status-only packets), so a lone reply tail waits
// until the next tick of that grid, at most one latency period.
class SimPort final : public ILinkPort {
 public:
  SimPort(std::shared_ptr<SimBus::Impl> bus, std::shared_ptr<SimDevice> device, uint64_t plugId,
          Clock::time_point now)
      : m_Bus(std::move(bus)),
        m_Device(std::move(device)),
        m_PlugId(plugId),
        m_Epoch(m_Device ? m_Device->Epoch() : 0),
        m_Latency(std::max<Nanos>(m_Bus->Pacing.DefaultLatency, std::chrono::milliseconds(1))),
        m_TxFreeAt(now),
        m_RxFreeAt(now),
        m_LastPacket(now) {
    if (m_Device) {
      m_Device->ResetInput();
    }
  }

  ~SimPort() override { Close(); }
  SimPort(const SimPort&) = delete;
  SimPort& operator=(const SimPort&) = delete;

  FtStatus Close() override {
    if (!m_Closed) {
      m_Closed = true;
      m_Bus->Release(m_PlugId);
    }
    return FT_OK;
  }

  FtStatus PurgeRx() override {
    const FtStatus st = Check(m_Bus->Now());
    if (st != FT_OK) {
      return st;
    }
    m_Rx.clear();
    m_RxFreeAt = std::min(m_RxFreeAt, m_Bus->Now());
    // A frame the device has only half received is abandoned with the purge.
    m_Device ? m_Device->ResetInput() : void();
    return FT_OK;
  }

  FtStatus SetBaudRate(uint32_t) override { return Check(m_Bus->Now()); }
  FtStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return Check(m_Bus->Now()); }
  FtStatus SetFlowControl(uint16_t, uint8_t, uint8_t) override { return Check(m_Bus->Now()); }
  FtStatus ClrDtr() override { return Check(m_Bus->Now()); }
  FtStatus ClrRts() override { return Check(m_Bus->Now()); }

  FtStatus SetTimeouts(uint32_t readMs, uint32_t) override {
    const FtStatus st = Check(m_Bus->Now());
    if (st == FT_OK) {
      m_ReadMs = readMs;
    }
    return st;
  }

  FtStatus SetLatencyTimer(uint8_t ms) override {
    const FtStatus st = Check(m_Bus->Now());
    if (st != FT_OK) {
      return st;
    }
    if (ms == 0) {
      return FT_INVALID_PARAMETER;
    }
    m_Latency = std::chrono::milliseconds(ms);
    return FT_OK;
  }

  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    written = 0;
    const Clock::time_point now = m_Bus->Now();
    const FtStatus st = Check(now);
    if (st != FT_OK) {
      return st;
    }
    Clock::time_point arrived = now;
    if (m_Bus->Pacing.RealTime) {
      m_TxFreeAt = std::max(now, m_TxFreeAt) + kByteTime * n;
      arrived = m_TxFreeAt;
      SleepUntil(arrived);
    }
    written = n;
    if (!m_Device) {
      return FT_OK;  // a foreign product takes the bytes and never answers
    }
    for (SimDevice::Reply& reply : m_Device->Receive(std::span<const uint8_t>(data, n), arrived)) {
      Queue(reply);
    }
    return FT_OK;
  }

  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    got = 0;
    const Clock::time_point now = m_Bus->Now();
    const FtStatus st = Check(now);
    if (st != FT_OK) {
      return st;
    }
    const bool unlimited = m_ReadMs == 0;  // the driver's "no time-out"
    const Clock::time_point deadline = now + std::chrono::milliseconds(m_ReadMs);
    std::size_t take = 0;
    while (take < n && take < m_Rx.size() && (unlimited || m_Rx[take].At <= deadline)) {
      ++take;
    }
    // A full read ends when its last byte is there; a short one waits out its deadline. Without a
    // time-out nothing else can arrive (the port has one user), so it ends with the last queued byte.
    Clock::time_point until = deadline;
    if (take == n || unlimited) {
      until = take > 0 ? m_Rx[take - 1].At : now;
    }
    if (m_Bus->Pacing.RealTime) {
      SleepUntil(until);
    } else {
      m_Bus->Waited(until - now);
    }
    for (std::size_t i = 0; i < take; ++i) {
      data[i] = m_Rx.front().Value;
      m_Rx.pop_front();
    }
    got = static_cast<uint32_t>(take);
    return FT_OK;
  }

 private:
  struct RxByte {
    uint8_t Value;
    Clock::time_point At;  // when the host can read it
  };

  FtStatus Check(Clock::time_point now) const {
    if (m_Closed) {
      return FT_INVALID_HANDLE;
    }
    if (!m_Bus->StillPlugged(m_PlugId)) {
      return FT_IO_ERROR;
    }
    if (m_Device && (!m_Device->OnBus(now) || m_Device->Epoch() != m_Epoch)) {
      return FT_IO_ERROR;  // the device left the bus since this handle was opened
    }
    return FT_OK;
  }

  void SleepUntil(Clock::time_point t) const {
    const auto left = t - m_Bus->Now();
    if (left > Clock::duration::zero()) {
      std::this_thread::sleep_for(left);
    }
  }

  void Queue(const SimDevice::Reply& reply) {
    const Clock::time_point lastQueued = m_Rx.empty() ? Clock::time_point::min() : m_Rx.back().At;
    if (!m_Bus->Pacing.RealTime) {
      // Bytes on a serial line keep their order, even if a later reply was ready sooner.
      const Clock::time_point at = std::max(reply.ReadyAt, lastQueued);
      for (uint8_t b : reply.Bytes) {
        m_Rx.push_back({b, at});
      }
      return;
    }
    // Arrival of each byte at the chip.
    std::vector<Clock::time_point> arrival(reply.Bytes.size());
    Clock::time_point t = std::max(reply.ReadyAt, m_RxFreeAt);
    for (auto& a : arrival) {
      t += kByteTime;
      a = t;
    }
    m_RxFreeAt = t;
    // Group them into packets on the latency grid.
    const Nanos latency = m_Latency;
    std::size_t j = 0;
    while (j < arrival.size()) {
      const Nanos sinceLast = std::chrono::duration_cast<Nanos>(arrival[j] - m_LastPacket);
      const auto ticks = std::max<int64_t>(1, (sinceLast.count() + latency.count() - 1) / latency.count());
      Clock::time_point release = m_LastPacket + latency * ticks;
      const std::size_t fullEnd = j + kPacketPayload;
      if (fullEnd <= arrival.size() && arrival[fullEnd - 1] <= release) {
        release = arrival[fullEnd - 1];
      }
      std::size_t k = j;
      while (k < arrival.size() && k < fullEnd && arrival[k] <= release) {
        m_Rx.push_back({reply.Bytes[k], std::max(release, lastQueued)});
        ++k;
      }
      m_LastPacket = release;
      j = k;
    }
  }

  std::shared_ptr<SimBus::Impl> m_Bus;
  std::shared_ptr<SimDevice> m_Device;
  uint64_t m_PlugId;
  uint64_t m_Epoch;
  bool m_Closed = false;
  uint32_t m_ReadMs = kDefaultReadMs;
  Nanos m_Latency;
  std::deque<RxByte> m_Rx;
  Clock::time_point m_TxFreeAt;
  Clock::time_point m_RxFreeAt;
  Clock::time_point m_LastPacket;
};

// Opens a listed entry; the caller holds the bus's lock.
FtStatus OpenListed(const std::shared_ptr<SimBus::Impl>& bus, const Entry& entry, Clock::time_point now,
                    std::unique_ptr<ILinkPort>& port) {
  if (entry.NoAccess) {
    return FT_DEVICE_NOT_OPENED;
  }
  if (!bus->OpenIds.insert(entry.PlugId).second) {
    return FT_DEVICE_NOT_OPENED;  // another handle has it
  }
  ++bus->OpenCount;
  ++bus->OpenPorts;
  port = std::make_unique<SimPort>(bus, entry.Device, entry.PlugId, now);
  return FT_OK;
}

}  // namespace

SimBus::SimBus(SimPacing pacing) : m_Impl(std::make_shared<Impl>()) { m_Impl->Pacing = pacing; }

std::shared_ptr<SimDevice> SimBus::Plug(const SimModel& model) {
  auto device = std::make_shared<SimDevice>(model);
  Plug(device);
  return device;
}

void SimBus::Plug(std::shared_ptr<SimDevice> device) {
  std::lock_guard lock(m_Impl->Mutex);
  m_Impl->Entries.push_back(Entry{std::move(device), {}, {}, m_Impl->NextPlugId++});
}

void SimBus::Unplug(const std::shared_ptr<SimDevice>& device) {
  std::lock_guard lock(m_Impl->Mutex);
  std::erase_if(m_Impl->Entries, [&](const Entry& e) { return e.Device == device; });
}

void SimBus::PlugForeign(const std::string& description, const std::string& serial) {
  std::lock_guard lock(m_Impl->Mutex);
  m_Impl->Entries.push_back(Entry{nullptr, description, serial, m_Impl->NextPlugId++});
}

void SimBus::Reverse() {
  std::lock_guard lock(m_Impl->Mutex);
  std::reverse(m_Impl->Entries.begin(), m_Impl->Entries.end());
}

std::vector<std::shared_ptr<SimDevice>> SimBus::Devices() const {
  std::lock_guard lock(m_Impl->Mutex);
  std::vector<std::shared_ptr<SimDevice>> out;
  for (const Entry& e : m_Impl->Entries) {
    if (e.Device) {
      out.push_back(e.Device);
    }
  }
  return out;
}

void SimBus::SetCountFails(bool fails) {
  std::lock_guard lock(m_Impl->Mutex);
  m_Impl->CountFails = fails;
}

void SimBus::SetNoAccess(const std::string& usbSerial, bool noAccess) {
  std::lock_guard lock(m_Impl->Mutex);
  for (Entry& e : m_Impl->Entries) {
    if ((e.Device ? e.Device->Model().UsbSerial : e.Serial) == usbSerial) e.NoAccess = noAccess;
  }
}

void SimBus::SetClock(std::function<Clock::time_point()> now, std::function<void(Clock::duration)> wait) {
  std::lock_guard lock(m_Impl->Mutex);
  m_Impl->NowFn = std::move(now);
  m_Impl->WaitFn = std::move(wait);
}

Clock::time_point SimBus::Now() const { return m_Impl->Now(); }

FtStatus SimBus::DeviceCount(uint32_t& count) {
  count = 0;
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  if (m_Impl->CountFails) {
    return FT_IO_ERROR;
  }
  count = static_cast<uint32_t>(m_Impl->Listed(now).size());
  return FT_OK;
}

FtStatus SimBus::SerialByIndex(uint32_t index, std::string& serial) {
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  const auto listed = m_Impl->Listed(now);
  if (index >= listed.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  const Entry& e = *listed[index];
  serial = e.Device ? e.Device->Model().UsbSerial : e.Serial;
  return FT_OK;
}

FtStatus SimBus::DescriptionByIndex(uint32_t index, std::string& description) {
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  const auto listed = m_Impl->Listed(now);
  if (index >= listed.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  const Entry& e = *listed[index];
  description = e.Device ? e.Device->Model().Description : e.Description;
  return FT_OK;
}

FtStatus SimBus::Open(uint32_t index, std::unique_ptr<ILinkPort>& port) {
  port.reset();
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  const auto listed = m_Impl->Listed(now);
  if (index >= listed.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  return OpenListed(m_Impl, *listed[index], now, port);
}

FtStatus SimBus::Snapshot(std::vector<TLinkEntry>& entries) {
  entries.clear();
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  if (m_Impl->CountFails) {
    return FT_IO_ERROR;
  }
  for (const Entry* e : m_Impl->Listed(now)) entries.push_back(Impl::Describe(*e));
  return FT_OK;
}

FtStatus SimBus::OpenMatching(const TLinkMatch& match, std::unique_ptr<ILinkPort>& port, TOpenInfo& info) {
  port.reset();
  info = {};
  const Clock::time_point now = m_Impl->Now();
  std::lock_guard lock(m_Impl->Mutex);
  if (m_Impl->CountFails) {
    return FT_IO_ERROR;
  }
  const auto listed = m_Impl->Listed(now);
  std::vector<TLinkEntry> entries;
  entries.reserve(listed.size());
  for (const Entry* e : listed) entries.push_back(Impl::Describe(*e));
  uint32_t index = 0;
  const FtStatus st = PickMatch(entries, match, index, info.NoAccess);
  if (st != FT_OK) {
    return st;
  }
  info.Index = index;
  return OpenListed(m_Impl, *listed[index], now, port);
}

int SimBus::OpenCount() const { return m_Impl->OpenCount.load(); }

int SimBus::OpenPorts() const { return m_Impl->OpenPorts.load(); }

}  // namespace quentaris::sim
