// Worker threads that free themselves: stop flag, end handler hand-over and the end-of-life signal.
#include "WorkerThread.h"

#include <thread>
#include <utility>

namespace quentaris {

// Runs a worker's body on a detached thread and keeps its stop flag and end state in a control
// block that outlives the worker. Handles and the running thread share that block, so a stop
// request or a wait still works after the worker object is gone. At the end the thread takes the
// handler, posts it to the window, drops its reference to the worker and only then signals
// Finished.
class TThreadControl {
 public:
  explicit TThreadControl(std::shared_ptr<IWindowThread> window) : Window(std::move(window)) {}

  std::atomic<bool> TerminateRequested{false};
  std::mutex Mutex;
  std::condition_variable FinishedCv;
  std::function<void()> OnTerminate;  // guarded by Mutex
  bool Ended = false;                 // body returned and the handler was taken; guarded by Mutex
  bool Finished = false;              // guarded by Mutex
  const std::shared_ptr<IWindowThread> Window;
};

TClockSleep TClockSleep::Real() {
  return TClockSleep{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }};
}

TClockSleep TClockSleep::OrReal() const {
  TClockSleep real = Real();
  // Each part is filled on its own, so a caller may replace just the clock or just the sleep.
  return TClockSleep{Now ? Now : real.Now, Sleep ? Sleep : real.Sleep};
}

void TThreadHandle::Terminate() const {
  if (m_Control) {
    m_Control->TerminateRequested.store(true);
  }
}

bool TThreadHandle::Terminated() const { return m_Control && m_Control->TerminateRequested.load(); }

void TThreadHandle::SetOnTerminate(std::function<void()> handler) const {
  if (!m_Control) {
    return;
  }
  {
    std::lock_guard lock(m_Control->Mutex);
    // Ended settles under the mutex who posts the handler: before it is set, Run will pick up the
    // stored one; afterwards this call posts it below, outside the lock.
    if (!m_Control->Ended) {
      m_Control->OnTerminate = std::move(handler);
      return;
    }
  }
  if (handler) {
    m_Control->Window->Post(std::move(handler));
  }
}

bool TThreadHandle::Finished() const {
  if (!m_Control) {
    return true;
  }
  std::lock_guard lock(m_Control->Mutex);
  return m_Control->Finished;
}

bool TThreadHandle::WaitFor(std::chrono::steady_clock::time_point deadline) const {
  if (!m_Control) {
    return true;
  }
  std::unique_lock lock(m_Control->Mutex);
  return m_Control->FinishedCv.wait_until(lock, deadline, [&] { return m_Control->Finished; });
}

// Members are initialised in declaration order, m_Control before m_Window, so the control block
// copies the pointer before it is moved from.
TWorkerThread::TWorkerThread(std::shared_ptr<IWindowThread> window, const TClockSleep& clock)
    : m_Control(std::make_shared<TThreadControl>(window)),
      m_Window(std::move(window)),
      m_Clock(clock.OrReal()) {}

TWorkerThread::~TWorkerThread() = default;

void TWorkerThread::Start() {
  if (m_Started.exchange(true)) {
    return;
  }
  // The thread's argument is an owning reference, which keeps the detached worker alive.
  // shared_from_this throws unless a shared_ptr already owns the object.
  std::thread(&TWorkerThread::Run, shared_from_this()).detach();
}

bool TWorkerThread::Synchronize(const std::function<void()>& fn) const { return m_Window->Synchronize(fn); }

void TWorkerThread::Run(std::shared_ptr<TWorkerThread> self) {
  // A separate reference, because the control block is still needed after self is released.
  const std::shared_ptr<TThreadControl> control = self->m_Control;
  try {
    self->Execute();
  } catch (...) {
    // Nobody could receive it; the thread ends as if the body had returned, so its end handler still runs.
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(control->Mutex);
    control->Ended = true;
    handler = std::move(control->OnTerminate);
    control->OnTerminate = nullptr;
  }
  if (handler) {
    try {
      control->Window->Post(std::move(handler));
    } catch (...) {
    }
  }
  // Released before Finished is set, so whoever sees Finished knows that this thread no longer
  // holds the worker.
  self.reset();  // the worker frees itself
  {
    std::lock_guard lock(control->Mutex);
    control->Finished = true;
  }
  control->FinishedCv.notify_all();
}

}  // namespace quentaris
