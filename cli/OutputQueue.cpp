// The queued outputs: a writer thread per output, droppable progress, whole chunks in their order.
#include "OutputQueue.h"

#include <unistd.h>

#include <cerrno>

namespace quentaris::cli {

namespace {

// Tested after text was added, so a chunk can be larger: a single write of 100 KiB is queued as
// one chunk.
constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;

}  // namespace

TOutputQueue::TOutputQueue(std::function<bool(const std::string&)> sink, std::size_t limit)
    : m_State(std::make_shared<TState>()), m_Limit(limit) {
  // A sink that answers only yes or no cannot tell how far it got, so false is passed on as gone
  // and the chunk is not tried again.
  TSink whole = [sink = std::move(sink)](std::string_view text) {
    return sink(std::string(text)) ? TSinkResult{text.size(), 0, false} : TSinkResult{0, EPIPE, true};
  };
  // The thread holds the state itself: a writer left blocked at the program's end touches nothing freed.
  m_Thread = std::thread([state = m_State, sink = std::move(whole)] { Writer(state, sink); });
}

TOutputQueue::TOutputQueue(TKeep keep, std::size_t limit) : m_State(std::make_shared<TState>()), m_Limit(limit) {
  m_State->Keep = true;
  m_State->RetryEvery = keep.RetryEvery;
  m_Thread = std::thread([state = m_State, sink = std::move(keep.Sink)] { Writer(state, sink); });
}

// Waits for the writer thread, so it can take as long as the sink blocks.
TOutputQueue::~TOutputQueue() { Close(false); }

// Chunks that stay keep their order. KeptQueued needs no change, since none of the chunks it
// counts is removed.
void TOutputQueue::DropDroppable(TState& state) {
  for (auto it = state.Chunks.begin(); it != state.Chunks.end();) {
    if (it->Droppable) {
      state.Bytes -= it->Text.size();
      state.Dropped.fetch_add(1);
      it = state.Chunks.erase(it);
    } else {
      ++it;
    }
  }
}

// The lock is held everywhere except around the sink call, so the counters and flags change
// together for anyone who takes it.
void TOutputQueue::Writer(const std::shared_ptr<TState>& state, const TSink& sink) {
  std::unique_lock lock(state->Mutex);
  TChunk held;
  std::size_t done = 0;  // of held, taken by the output
  for (;;) {
    if (state->Held) {
      // The output failed with part of this chunk left: tried again after a while, once more when closing.
      state->Wake.wait_for(lock, state->RetryEvery, [&] { return state->Closing; });
      if (state->Abandoned) return;
    } else {
      state->Wake.wait(lock, [&] { return state->Closing || !state->Chunks.empty(); });
      // Closing alone does not end the loop: chunks still queued are written first, unless the
      // output was abandoned.
      if (state->Chunks.empty() || state->Abandoned) return;
      held = std::move(state->Chunks.front());
      state->Chunks.pop_front();
      // The chunk moves from KeptQueued to HeldKept under one lock, so Backlog neither misses it
      // nor counts it twice.
      if (!held.Droppable) --state->KeptQueued;
      done = 0;
      state->Held = true;
      state->HeldKept = !held.Droppable;
    }
    // Read before the write: if Close comes during a write that then fails, this is still false
    // and the chunk gets its last try.
    const bool closing = state->Closing;
    state->Writing = true;
    state->WritingSince = std::chrono::steady_clock::now();
    // Released so that Put can go on queueing while the sink blocks.
    lock.unlock();
    const TSinkResult r = sink(std::string_view(held.Text).substr(done));
    lock.lock();
    state->Writing = false;
    // If 40 of 100 bytes were taken, the next try starts at byte 40.
    done += r.Written;
    if (r.Gone || done >= held.Text.size()) {
      // The whole length leaves the count only now; a partly written chunk still weighs in full
      // against the limit.
      state->Bytes -= held.Text.size();
      state->Held = false;
      state->HeldKept = false;
      state->Error = 0;
      held = TChunk{};
      if (r.Gone) {
        // Nobody reads any more: what waits and what comes is dropped, as a write to a closed pipe drops it.
        state->Broken = true;
        state->Chunks.clear();
        state->Bytes = 0;
        state->KeptQueued = 0;
      }
    } else {
      // Put and Backlog read 0 as "no failure", so a shortfall without an errno needs a value as
      // well.
      state->Error = r.Error != 0 ? r.Error : EIO;
      // Progress waiting behind a failed write would be stale by the time it gets out.
      DropDroppable(*state);
      if (closing) {
        state->Wake.notify_all();
        return;
      }
    }
    state->Wake.notify_all();
  }
}

bool TOutputQueue::Put(std::string text, bool droppable) {
  if (text.empty()) return true;
  std::lock_guard lock(m_State->Mutex);
  if (m_State->Broken || m_State->Closing) return false;
  // With 262144 as the limit and 262000 bytes waiting, 200 droppable bytes are refused; text that
  // must be kept is queued past the limit.
  if (droppable && (m_State->Error != 0 || m_State->Bytes + text.size() > m_Limit)) {
    m_State->Dropped.fetch_add(1);
    return false;
  }
  m_State->Bytes += text.size();
  if (!droppable) ++m_State->KeptQueued;
  m_State->Chunks.push_back(TChunk{std::move(text), droppable});
  // The writer, WaitBelow and Drain share this condition variable, so waking a single waiter could
  // wake the wrong one.
  m_State->Wake.notify_all();
  return true;
}

bool TOutputQueue::WaitBelow(std::size_t bytes) {
  std::unique_lock lock(m_State->Mutex);
  m_State->Wake.wait(lock, [&] { return m_State->Broken || m_State->Closing || m_State->Bytes <= bytes; });
  return !m_State->Broken;
}

std::size_t TOutputQueue::Dropped() const { return m_State->Dropped.load(); }

TOutputQueue::TBacklog TOutputQueue::Backlog() const {
  std::lock_guard lock(m_State->Mutex);
  TBacklog b;
  b.Kept = m_State->KeptQueued + (m_State->HeldKept ? 1 : 0);
  b.Error = m_State->Error;
  if (m_State->Writing) b.Blocked = std::chrono::steady_clock::now() - m_State->WritingSince;
  return b;
}

bool TOutputQueue::Drain(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(m_State->Mutex);
  // The chunk being written has already left Chunks, so Held has to be tested too.
  return m_State->Wake.wait_until(lock, until, [this] { return m_State->Chunks.empty() && !m_State->Held; });
}

bool TOutputQueue::Close(bool abandon) {
  // After a join or a detach the thread is no longer joinable, and a second call repeats the first
  // answer.
  if (!m_Thread.joinable()) return !m_LeftBehind;
  bool idle = true;
  {
    std::lock_guard lock(m_State->Mutex);
    m_State->Closing = true;
    if (abandon) {
      m_State->Abandoned = true;
      m_State->Chunks.clear();
      m_State->Bytes = 0;
      m_State->KeptQueued = 0;
      // Writing changes under this lock, so a writer not in the sink now will see Abandoned before
      // it writes again and can be joined.
      idle = !m_State->Writing;
    }
    m_State->Wake.notify_all();
  }
  if (!idle) {
    m_Thread.detach();
    m_LeftBehind = true;
  } else {
    m_Thread.join();
  }
  return !m_LeftBehind;
}

std::function<bool(const std::string&)> TOutputQueue::FdSink(int fd) {
  return [fd](const std::string& text) {
    const TSinkResult r = FdKeepSink(fd)(text);
    return r.Written == text.size();
  };
}

TOutputQueue::TSink TOutputQueue::FdKeepSink(int fd) {
  return [fd](std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Someone else made the descriptor non-blocking: wait for room rather than lose the text.
        ::usleep(10000);
        continue;
      }
      // The count goes back with the error, so the writer can resume after the bytes already
      // taken.
      if (n < 0) return TSinkResult{done, errno, errno == EPIPE};
      if (n == 0) return TSinkResult{done, EIO, false};
      done += static_cast<std::size_t>(n);
    }
    return TSinkResult{done, 0, false};
  };
}

TQueuedStream::TQueuedStream(TOutputQueue& queue, bool droppable) : std::ostream(nullptr), m_Buf(queue, droppable) {
  // The base class is built before m_Buf exists, so it starts without a buffer; setting one also
  // clears the error state this caused.
  rdbuf(&m_Buf);
}

// Hands over the rest while m_Buf still lives; the queue must outlive the stream.
TQueuedStream::~TQueuedStream() { flush(); }

// The caller holds m_Mutex.
void TQueuedStream::TBuf::PushLocked() {
  if (m_Pending.empty()) return;
  m_Queue.Put(std::move(m_Pending), m_Droppable);
  // A string moved from has no guaranteed content, so it is emptied before reuse.
  m_Pending.clear();
}

TQueuedStream::TBuf::int_type TQueuedStream::TBuf::overflow(int_type c) {
  // An end-of-file argument carries no character; not_eof reports success.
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
  // Reports success even when the queue dropped the text, so the stream stays usable.
  return 0;
}

}  // namespace quentaris::cli
