// The call queue between worker threads and the window's thread.
#include "WindowThread.h"

#include <utility>

namespace quentaris {

// Carries calls from worker threads to the thread that constructed the queue. A worker wraps its
// function in a call record and appends it under the queue's mutex; the owner takes records off
// the front and runs them with the mutex released. A blocking caller sleeps until its own record
// leaves Waiting, either Done after the run or Cancelled by the closing. A posted call has no
// waiter, so its record just goes away after the run.
struct TWindowQueue::TCall {
  enum class TState { Waiting, Done, Cancelled };
  std::function<void()> Posted;
  const std::function<void()>* Sync = nullptr;  // the caller's function; it lives while the caller waits
  TState State = TState::Waiting;
  std::exception_ptr Error;
};

TWindowQueue::TWindowQueue() : m_Owner(std::this_thread::get_id()) {}

TWindowQueue::~TWindowQueue() { Close(); }

void TWindowQueue::SetWakeUp(std::function<void()> wakeUp) {
  std::lock_guard lock(m_Mutex);
  if (!m_Closed) {
    m_WakeUp = std::move(wakeUp);
  }
}

bool TWindowQueue::Enqueue(const std::shared_ptr<TCall>& call) {
  // Caller holds m_Mutex.
  if (m_Closed) {
    return false;
  }
  m_Calls.push_back(call);
  m_Arrived.notify_all();
  if (m_WakeUp) {
    m_WakeUp();
  }
  return true;
}

bool TWindowQueue::Synchronize(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == m_Owner) {
    // Waiting for ourselves would never end; the window's own thread just makes the call.
    if (Closed()) {
      return false;
    }
    fn();
    return true;
  }
  auto call = std::make_shared<TCall>();
  // The bare address is enough: this frame stays blocked until the record is done or cancelled,
  // and a cancelled record is never run.
  call->Sync = &fn;
  std::unique_lock lock(m_Mutex);
  if (!Enqueue(call)) {
    return false;
  }
  // All blocked callers share m_Done, so each wake-up has to be checked against the caller's own
  // record.
  m_Done.wait(lock, [&] { return call->State != TCall::TState::Waiting; });
  if (call->State == TCall::TState::Cancelled) {
    return false;
  }
  if (call->Error) {
    std::rethrow_exception(call->Error);
  }
  return true;
}

bool TWindowQueue::Post(std::function<void()> fn) {
  auto call = std::make_shared<TCall>();
  call->Posted = std::move(fn);
  std::lock_guard lock(m_Mutex);
  return Enqueue(call);
}

std::size_t TWindowQueue::ProcessPending(std::size_t maxCalls) {
  std::size_t ran = 0;
  while (ran < maxCalls) {
    std::shared_ptr<TCall> call;
    {
      std::lock_guard lock(m_Mutex);
      if (m_Closed || m_Calls.empty()) {
        break;
      }
      // The lock covers only the removal. The call runs unlocked, so it can post, close or pump
      // this queue without deadlocking.
      call = std::move(m_Calls.front());
      m_Calls.pop_front();
    }
    ++ran;
    if (call->Sync != nullptr) {
      std::exception_ptr error;
      try {
        (*call->Sync)();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(m_Mutex);
      call->Error = error;
      // A record already taken off the queue is out of Close's reach, so its caller gets true or
      // the exception even if the queue closes during the run.
      call->State = TCall::TState::Done;
      m_Done.notify_all();
    } else {
      // A posted call has nobody to report to; like any window event handler, its exception ends here.
      try {
        call->Posted();
      } catch (...) {
      }
    }
  }
  return ran;
}

std::size_t TWindowQueue::WaitAndProcess(std::chrono::steady_clock::time_point deadline,
                                         std::size_t maxCalls) {
  {
    std::unique_lock lock(m_Mutex);
    m_Arrived.wait_until(lock, deadline, [&] { return m_Closed || !m_Calls.empty(); });
  }
  // The wait's lock is released by now, as ProcessPending takes the same non-recursive mutex.
  return ProcessPending(maxCalls);
}

void TWindowQueue::Close() {
  std::lock_guard lock(m_Mutex);
  m_Closed = true;
  for (const auto& call : m_Calls) {
    if (call->Sync != nullptr) {
      call->State = TCall::TState::Cancelled;
    }
  }
  m_Calls.clear();
  m_WakeUp = nullptr;
  m_Arrived.notify_all();
  m_Done.notify_all();
}

bool TWindowQueue::Closed() const {
  std::lock_guard lock(m_Mutex);
  return m_Closed;
}

}  // namespace quentaris
