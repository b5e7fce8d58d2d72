// The worker-thread base of the discovery threads: stop request, self-release, end handler, injectable time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "WindowThread.h"

namespace quentaris {

// The clock and the sleep a worker uses; tests substitute a clock that moves when the worker sleeps.
struct TClockSleep {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<void(std::chrono::milliseconds)> Sleep;

  // Missing parts are filled with the real clock and a real sleep.
  static TClockSleep Real();
  [[nodiscard]] TClockSleep OrReal() const;
};

// What a worker and everybody who may still name it share. Workers free themselves when they end, so the
// window keeps one of these instead of the worker: it stays valid after the worker is gone.
class TThreadControl;

class TThreadHandle {
 public:
  TThreadHandle() = default;
  explicit TThreadHandle(std::shared_ptr<TThreadControl> control) : m_Control(std::move(control)) {}

  explicit operator bool() const { return m_Control != nullptr; }

  // Stop request; the worker looks at it at its own points. Any thread, any time, also after the end.
  void Terminate() const;
  [[nodiscard]] bool Terminated() const;
  // Window's thread, before Terminate: the end handler, run in the window's thread (through Post) after the
  // thread body has returned; an empty function clears it. A handler given to a worker that has already
  // ended is posted at once, so whoever waits for it is not left waiting.
  void SetOnTerminate(std::function<void()> handler) const;
  // True once the worker has returned from its body, posted its end handler and freed its own object; it
  // touches neither the context nor the window any more.
  [[nodiscard]] bool Finished() const;
  // For shutdown and tests: waits until Finished or the deadline; true when finished.
  bool WaitFor(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<TThreadControl> m_Control;
};

// Base of the two discovery threads. Always created through the derived class's Create (a shared_ptr);
// Start hands ownership to the thread, which frees the object when it ends. After Start, talk to the worker
// only through Handle().
class TWorkerThread : public std::enable_shared_from_this<TWorkerThread> {
 public:
  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Starts the body on its own thread; once only. Throws std::system_error when no thread can be made.
  void Start();
  [[nodiscard]] TThreadHandle Handle() const { return TThreadHandle(m_Control); }

  void Terminate() const { Handle().Terminate(); }
  void SetOnTerminate(std::function<void()> handler) const { Handle().SetOnTerminate(std::move(handler)); }

 protected:
  TWorkerThread(std::shared_ptr<IWindowThread> window, const TClockSleep& clock);

  // The thread body. An exception that escapes it ends the thread like a return does.
  virtual void Execute() = 0;

  [[nodiscard]] bool Terminated() const { return Handle().Terminated(); }
  // Runs fn in the window's thread while this thread waits; false when the window is gone.
  bool Synchronize(const std::function<void()>& fn) const;
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const { return m_Clock.Now(); }
  void Sleep(std::chrono::milliseconds ms) const { m_Clock.Sleep(ms); }

 private:
  static void Run(std::shared_ptr<TWorkerThread> self);

  std::shared_ptr<TThreadControl> m_Control;
  std::shared_ptr<IWindowThread> m_Window;
  TClockSleep m_Clock;
  std::atomic<bool> m_Started{false};
};

}  // namespace quentaris
