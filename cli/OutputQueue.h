// Output that never holds up whoever writes it: text queued in memory, written out by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace quentaris::cli {

// A reader that stops reading (a pipe into a hung program, a terminal held with Ctrl-S) must not stop the
// updates or the signal watch: every write only queues, and one writer thread per output waits on the reader.
// Text put as droppable (progress) is dropped while more than Limit bytes wait; the rest (outcomes, the
// summary) always waits its turn.
class TOutputQueue {
 public:
  // sink: writes one chunk whole, blocking as long as it must; false when the output is gone for good (a
  // closed pipe), after which everything is dropped.
  explicit TOutputQueue(std::function<bool(const std::string&)> sink, std::size_t limit = std::size_t{256} * 1024);
  // Everything queued is written first (Close(false)).
  ~TOutputQueue();
  TOutputQueue(const TOutputQueue&) = delete;
  TOutputQueue& operator=(const TOutputQueue&) = delete;

  // False when the text was dropped.
  bool Put(std::string text, bool droppable);
  // Waits while more than bytes wait to be written: a long report keeps pace with its reader instead of
  // gathering in memory. False once the output is gone for good (nothing more would be written).
  bool WaitBelow(std::size_t bytes);
  // Droppable chunks dropped so far.
  [[nodiscard]] std::size_t Dropped() const;
  // Waits until everything put so far was written, or until `until`; true when it was.
  bool Drain(std::chrono::steady_clock::time_point until);
  // Ends the writer. abandon false: after everything queued was written. abandon true: at once; a write the
  // thread is blocked in is left to the process's end, with what remains unwritten.
  void Close(bool abandon);

  // Writes to a file descriptor, each chunk whole (retried after signals).
  static std::function<bool(const std::string&)> FdSink(int fd);

 private:
  struct TState {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::string> Chunks;
    std::size_t Bytes = 0;
    bool Writing = false;
    bool Closing = false;
    bool Broken = false;
    std::atomic<std::size_t> Dropped{0};
  };
  static void Writer(const std::shared_ptr<TState>& state, const std::function<bool(const std::string&)>& sink);

  std::shared_ptr<TState> m_State;
  std::size_t m_Limit;
  std::thread m_Thread;
};

// A std::ostream over a queue: what is written reaches the queue as one chunk at each flush (and whenever
// 64 KiB gathered), so lines flushed whole stay whole. Safe to write from several threads.
class TQueuedStream : public std::ostream {
 public:
  TQueuedStream(TOutputQueue& queue, bool droppable);
  ~TQueuedStream() override;
  TQueuedStream(const TQueuedStream&) = delete;
  TQueuedStream& operator=(const TQueuedStream&) = delete;

 private:
  class TBuf : public std::streambuf {
   public:
    TBuf(TOutputQueue& queue, bool droppable) : m_Queue(queue), m_Droppable(droppable) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void PushLocked();
    std::mutex m_Mutex;
    TOutputQueue& m_Queue;
    bool m_Droppable;
    std::string m_Pending;
  };
  TBuf m_Buf;
};

}  // namespace quentaris::cli
