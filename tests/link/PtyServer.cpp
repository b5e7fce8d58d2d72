// The pty side of the simulated device: master-side reads, due replies, hang-up while off the bus.
#include "PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <vector>

namespace quentaris::test {

using sim::Clock;

// Runs a thread that opens a pty while the simulated device is on the bus and closes it when the
// device leaves or its epoch changes. Each turn of Run settles that state first, then writes due
// replies, waits briefly for input and hands it to the device, whose answers join the queue in
// Impl. Only that thread uses the queue and the epoch. The test thread sees the rest through
// atomics or under the mutex.
struct PtyServer::Impl {
  struct Pending {
    std::vector<uint8_t> Bytes;
    Clock::time_point DueAt;
  };
  mutable std::mutex Mutex;  // chunking settings and the master descriptor, shared with the test thread
  std::size_t Chunk = 0;
  std::chrono::milliseconds Gap{0};

  int Master = -1;
  int Slave = -1;  // held so the master never sees "no slave open" between the program's opens
  uint64_t Epoch = 0;
  std::deque<Pending> Out;
};

PtyServer::PtyServer(std::shared_ptr<sim::SimDevice> device,
                     std::function<void(const std::string&)> onPresence)
    : m_Device(std::move(device)), m_OnPresence(std::move(onPresence)), m_Impl(std::make_unique<Impl>()) {
  // Started last, because Run uses the members at once; onPresence may be called before the
  // constructor returns.
  m_Thread = std::thread([this] { Run(); });
}

PtyServer::~PtyServer() {
  m_Stop.store(true);
  // Run uses both descriptors without the lock, so they may be closed only after the join.
  m_Thread.join();
  if (m_Impl->Master >= 0) ::close(m_Impl->Master);
  if (m_Impl->Slave >= 0) ::close(m_Impl->Slave);
}

void PtyServer::SetChunking(std::size_t chunk, std::chrono::milliseconds gap) {
  std::lock_guard lock(m_Impl->Mutex);
  m_Impl->Chunk = chunk;
  m_Impl->Gap = gap;
}

// The lock keeps the server thread from closing the master during the call; false while there is
// no pty.
bool PtyServer::SlaveTermios(termios& t) const {
  std::lock_guard lock(m_Impl->Mutex);
  return m_Impl->Master >= 0 && ::tcgetattr(m_Impl->Master, &t) == 0;
}

bool PtyServer::WaitForGeneration(int generation, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // The generation alone is not enough: it keeps its value while the device is away.
    if (m_Generation.load() >= generation && m_Present.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool PtyServer::WaitUntilGone(std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!m_Present.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void PtyServer::Run() {
  Impl& s = *m_Impl;
  const auto closePty = [&] {
    {
      std::lock_guard lock(s.Mutex);
      ::close(s.Master);
      ::close(s.Slave);
      s.Master = s.Slave = -1;
    }
    // Replies still queued were meant for the closed pty and would otherwise go out on the next
    // one.
    s.Out.clear();
    m_Device->ResetInput();
    m_Present.store(false);
    m_OnPresence(std::string());
  };
  const auto openPty = [&] {
    // Non-blocking, so that a full queue cannot hold up the loop and its check of m_Stop.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    const std::string slavePath = ::ptsname(master);
    {
      std::lock_guard lock(s.Mutex);
      s.Slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      s.Master = master;
    }
    s.Epoch = m_Device->Epoch();
    m_Device->ResetInput();
    // The path is announced before the counters change, so a caller released by WaitForGeneration
    // finds it already handed over.
    m_OnPresence(slavePath);
    m_Generation.fetch_add(1);
    m_Present.store(true);
  };

  std::vector<uint8_t> buf(4096);
  while (!m_Stop.load()) {
    const auto now = Clock::now();
    const bool onBus = m_Device->OnBus(now);
    // A changed epoch closes the pty even if the device is on the bus again; a new one then opens
    // in the same turn.
    if (s.Master >= 0 && (!onBus || m_Device->Epoch() != s.Epoch)) {
      closePty();
    }
    if (s.Master < 0) {
      if (onBus) {
        openPty();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      continue;
    }

    // Due replies first; a full master queue keeps the rest for the next turn.
    while (!s.Out.empty() && s.Out.front().DueAt <= Clock::now()) {
      Impl::Pending& p = s.Out.front();
      const ssize_t w = ::write(s.Master, p.Bytes.data(), p.Bytes.size());
      if (w < 0) break;
      // If 60 of 85 bytes are taken, the other 25 stay at the front, ahead of later replies.
      p.Bytes.erase(p.Bytes.begin(), p.Bytes.begin() + w);
      if (!p.Bytes.empty()) break;
      s.Out.pop_front();
    }

    int timeout = 5;
    if (!s.Out.empty()) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(s.Out.front().DueAt - Clock::now()).count();
      // At most 5 ms, so a stop or bus change is noticed soon; at least 0, since poll takes a
      // negative time-out as endless.
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 5));
    }
    pollfd p{s.Master, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) {
      continue;
    }
    const ssize_t r = ::read(s.Master, buf.data(), buf.size());
    if (r <= 0) continue;
    const auto arrived = Clock::now();
    std::size_t chunk = 0;
    std::chrono::milliseconds gap{0};
    {
      std::lock_guard lock(s.Mutex);
      chunk = s.Chunk;
      gap = s.Gap;
    }
    for (sim::SimDevice::Reply& reply :
         m_Device->Receive(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(r)), arrived)) {
      // Testing for 0 here also keeps the loop below from stepping by nothing forever.
      if (chunk == 0 || reply.Bytes.size() <= chunk) {
        s.Out.push_back({std::move(reply.Bytes), reply.ReadyAt});
        continue;
      }
      auto due = reply.ReadyAt;
      // With chunk 10 and gap 40 ms, 85 bytes make eight pieces of 10 and one of 5, the last due
      // 320 ms after ReadyAt.
      for (std::size_t at = 0; at < reply.Bytes.size(); at += chunk) {
        const auto end = std::min(reply.Bytes.size(), at + chunk);
        s.Out.push_back({std::vector<uint8_t>(reply.Bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                              reply.Bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                         due});
        due += gap;
      }
    }
  }
}

}  // namespace quentaris::test
