// How worker threads reach the window's thread: blocking calls, posted calls, and the queue that carries
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quentaris {

// The window's side of a worker thread. Workers hold it through a shared_ptr, so the object outlives the
// window it serves; the window shuts it down when it is destroyed.
//
// What an implementation must guarantee:
// - Synchronize runs fn in the window's thread and blocks the caller until fn has returned; it then returns
//   true. An exception thrown by fn is rethrown in the caller's thread. Called from the window's thread
//   itself, fn runs at once.
// - Once the window is gone or shutting down, Synchronize returns false without running fn, and a call
//   that is still waiting to be run returns false as well: a worker never hangs on a window that will not
//   answer, and never reaches a destroyed one.
// - Post runs fn later in the window's thread and returns at once; after the shutdown it drops fn and
//   returns false.
// - Everything a worker hands over through fn must be visible to the window's thread when fn runs, and what
//   fn wrote must be visible to the worker when Synchronize returns (a mutex or a promise gives both).
class IWindowThread {
 public:
  virtual ~IWindowThread() = default;
  virtual bool Synchronize(const std::function<void()>& fn) = 0;
  virtual bool Post(std::function<void()> fn) = 0;
};

// A queue of calls that the window's thread works off. Tests and a command line pump it themselves
// (ProcessPending, WaitAndProcess); a toolkit window installs a wake-up that schedules ProcessPending in its
// own event loop (for Qt: a queued invocation on the window object) and calls Close in its destructor.
// All hand-over between threads goes through the queue's own mutex, so race detectors see it whatever
// toolkit does the waking.
//
// Qt wiring, in the window's constructor (window's thread) and destructor:
//   m_Queue = std::make_shared<TWindowQueue>();
//   m_Queue->SetWakeUp([this, q = std::weak_ptr<TWindowQueue>(m_Queue)] {
//     QMetaObject::invokeMethod(this, [q] { if (auto p = q.lock()) p->ProcessPending(); },
//     Qt::QueuedConnection);
//   });
//   ~TFrmMain(): m_Queue->Close(); m_TrdScanIdent.SetOnTerminate({}); m_TrdScanIdent.Terminate();
// Nested event loops (processEvents in a wait, a modal message box) deliver the queued invocations too, which
// is what lets a worker's synchronised step run while the window's thread waits for that worker.
class TWindowQueue final : public IWindowThread {
 public:
  // The constructing thread is taken as the window's thread.
  TWindowQueue();
  ~TWindowQueue() override;
  TWindowQueue(const TWindowQueue&) = delete;
  TWindowQueue& operator=(const TWindowQueue&) = delete;

  // Called from the enqueuing thread, with the queue's lock held, after every new call: it must only
  // schedule work (never run calls itself or block), and after Close it is never called again, so it may
  // safely name the window.
  void SetWakeUp(std::function<void()> wakeUp);

  bool Synchronize(const std::function<void()>& fn) override;
  bool Post(std::function<void()> fn) override;

  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  // Window's thread: runs the calls waiting now and those that arrive meanwhile, at most maxCalls of them;
  // returns how many ran. Re-entrant: a call may pump the queue again (a modal wait inside an end handler
  // does).
  std::size_t ProcessPending(std::size_t maxCalls = kAll);
  // Window's thread: waits until a call arrives, the queue is closed or the deadline passes, then runs what
  // is waiting (at most maxCalls). Returns how many ran.
  std::size_t WaitAndProcess(std::chrono::steady_clock::time_point deadline, std::size_t maxCalls = kAll);

  // Window's thread, when the window goes: waiting synchronised calls return false unrun, posted calls are
  // dropped, and new calls are refused.
  void Close();
  [[nodiscard]] bool Closed() const;

 private:
  struct TCall;
  bool Enqueue(const std::shared_ptr<TCall>& call);

  mutable std::mutex m_Mutex;
  std::condition_variable m_Arrived;  // a call was queued or the queue closed
  std::condition_variable m_Done;     // a synchronised call finished or was cancelled
  std::deque<std::shared_ptr<TCall>> m_Calls;
  std::function<void()> m_WakeUp;
  bool m_Closed = false;
  const std::thread::id m_Owner;
};

}  // namespace quentaris
