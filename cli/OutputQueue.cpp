// The queued outputs: a writer thread per output, droppable progress, whole chunks in their order.
#include "OutputQueue.h"

#include <unistd.h>

#include <cerrno>

namespace quentaris::cli {

namespace {

constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;

}  // namespace

TOutputQueue::TOutputQueue(std::function<bool(const std::string&)> sink, std::size_t limit)
    : m_State(std::make_shared<TState>()), m_Limit(limit) {
  // The thread holds the state itself: a writer left blocked at the program's end touches nothing freed.
  m_Thread = std::thread([state = m_State, sink = std::move(sink)] { Writer(state, sink); });
}

TOutputQueue::~TOutputQueue() { Close(false); }

void TOutputQueue::Writer(const std::shared_ptr<TState>& state, const std::function<bool(const std::string&)>& sink) {
  std::unique_lock lock(state->Mutex);
  for (;;) {
    state->Wake.wait(lock, [&] { return state->Closing || !state->Chunks.empty(); });
    if (state->Chunks.empty()) return;
    std::string chunk = std::move(state->Chunks.front());
    state->Chunks.pop_front();
    state->Writing = true;
    lock.unlock();
    const bool ok = sink(chunk);
    lock.lock();
    state->Writing = false;
    state->Bytes -= chunk.size();
    if (!ok) {
      // Nobody reads any more: what waits and what comes is dropped, as a write to a closed pipe drops it.
      state->Broken = true;
      state->Chunks.clear();
      state->Bytes = 0;
    }
    state->Wake.notify_all();
  }
}

bool TOutputQueue::Put(std::string text, bool droppable) {
  if (text.empty()) return true;
  std::lock_guard lock(m_State->Mutex);
  if (m_State->Broken || m_State->Closing) return false;
  if (droppable && m_State->Bytes + text.size() > m_Limit) {
    m_State->Dropped.fetch_add(1);
    return false;
  }
  m_State->Bytes += text.size();
  m_State->Chunks.push_back(std::move(text));
  m_State->Wake.notify_all();
  return true;
}

bool TOutputQueue::WaitBelow(std::size_t bytes) {
  std::unique_lock lock(m_State->Mutex);
  m_State->Wake.wait(lock, [&] { return m_State->Broken || m_State->Closing || m_State->Bytes <= bytes; });
  return !m_State->Broken;
}

std::size_t TOutputQueue::Dropped() const { return m_State->Dropped.load(); }

bool TOutputQueue::Drain(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(m_State->Mutex);
  return m_State->Wake.wait_until(lock, until, [this] { return m_State->Chunks.empty() && !m_State->Writing; });
}

void TOutputQueue::Close(bool abandon) {
  if (!m_Thread.joinable()) return;
  {
    std::lock_guard lock(m_State->Mutex);
    m_State->Closing = true;
    if (abandon) {
      m_State->Chunks.clear();
      m_State->Bytes = 0;
    }
    m_State->Wake.notify_all();
  }
  bool idle = false;
  if (abandon) {
    std::lock_guard lock(m_State->Mutex);
    idle = !m_State->Writing;
  }
  if (abandon && !idle) {
    m_Thread.detach();
  } else {
    m_Thread.join();
  }
}

std::function<bool(const std::string&)> TOutputQueue::FdSink(int fd) {
  return [fd](const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Someone else made the descriptor non-blocking: wait for room rather than lose the text.
        ::usleep(10000);
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
}

TQueuedStream::TQueuedStream(TOutputQueue& queue, bool droppable) : std::ostream(nullptr), m_Buf(queue, droppable) {
  rdbuf(&m_Buf);
}

TQueuedStream::~TQueuedStream() { flush(); }

void TQueuedStream::TBuf::PushLocked() {
  if (m_Pending.empty()) return;
  m_Queue.Put(std::move(m_Pending), m_Droppable);
  m_Pending.clear();
}

TQueuedStream::TBuf::int_type TQueuedStream::TBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard lock(m_Mutex);
  m_Pending += traits_type::to_char_type(c);
  if (m_Pending.size() >= kStreamChunk) PushLocked();
  return c;
}

std::streamsize TQueuedStream::TBuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(m_Mutex);
  m_Pending.append(s, static_cast<std::size_t>(n));
  if (m_Pending.size() >= kStreamChunk) PushLocked();
  return n;
}

int TQueuedStream::TBuf::sync() {
  std::lock_guard lock(m_Mutex);
  PushLocked();
  return 0;
}

}  // namespace quentaris::cli
