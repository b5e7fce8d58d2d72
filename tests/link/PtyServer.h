// Serves a simulated device on a pseudo-terminal, as a USB serial adapter would present it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <termios.h>

#include "SimDevice.h"

namespace quentaris::test {

// A thread reads what the program writes to the pty slave from the master side, feeds it to the device
// and writes the replies back when they are due. While the device is off the bus (restart, the unplug
// fault) the pty is closed, which hangs up the program's open port; when it is back a fresh pty appears.
// onPresence is called from the server thread with the new slave path, or an empty text when it vanished.
class PtyServer {
 public:
  PtyServer(std::shared_ptr<sim::SimDevice> device, std::function<void(const std::string&)> onPresence);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Replies leave in pieces of `chunk` bytes, `gap` apart (0: whole).
  void SetChunking(std::size_t chunk, std::chrono::milliseconds gap);
  // How many ptys were opened so far (1 after start, +1 for every return to the bus).
  [[nodiscard]] int Generation() const { return m_Generation.load(); }
  // Blocks until the server has seen the device's state and acted on it (at most `limit`).
  bool WaitForGeneration(int generation, std::chrono::milliseconds limit) const;
  bool WaitUntilGone(std::chrono::milliseconds limit) const;
  [[nodiscard]] bool Present() const { return m_Present.load(); }
  // The slave's line settings as the program left them (termios calls on a master reach its slave).
  bool SlaveTermios(termios& t) const;

 private:
  struct Impl;
  void Run();

  std::shared_ptr<sim::SimDevice> m_Device;
  std::function<void(const std::string&)> m_OnPresence;
  std::unique_ptr<Impl> m_Impl;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Generation{0};
  std::atomic<bool> m_Present{false};
  std::thread m_Thread;
};

}  // namespace quentaris::test
