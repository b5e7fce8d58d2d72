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
#include <string_view>
#include <thread>

namespace quentaris::cli {

// How far an output got with a chunk: all of it, part of it before an error that may pass (a full disk),
// or nothing more ever (a closed pipe).
struct TSinkResult {
  std::size_t Written = 0;
  int Error = 0;      // errno when not all was taken
  bool Gone = false;  // nothing more is tried: what waits and what comes is dropped
};

// A reader that stops reading (a pipe into a hung program, a terminal held with Ctrl-S) must not stop the
// updates or the signal watch: every write only queues, and one writer thread per output waits on the reader.
// Text put as droppable (progress) is dropped while more than Limit bytes wait; the rest (outcomes, the
// summary) always waits its turn.
// An output that keeps what it was given (TKeep) tries a failed write again every RetryEvery from where it
// stopped, so a line the disk took half of is finished, never followed by another on the same line; while
// it fails, droppable text is dropped at once.
class TOutputQueue {
 public:
  using TSink = std::function<TSinkResult(std::string_view)>;
  struct TKeep {
    TSink Sink;
    std::chrono::milliseconds RetryEvery{1000};
  };

  // sink: writes one chunk whole, blocking as long as it must; false when the output is gone for good (a
  // closed pipe), after which everything is dropped.
  explicit TOutputQueue(std::function<bool(const std::string&)> sink, std::size_t limit = std::size_t{256} * 1024);
  explicit TOutputQueue(TKeep keep, std::size_t limit = std::size_t{256} * 1024);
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
  // Ends the writer. abandon false: after everything queued was written (an output that keeps what it was
  // given and fails gets one more try). abandon true: at once; a write the thread is blocked in is left to the
  // process's end, with what remains unwritten. False when the writer was left blocked in a write.
  bool Close(bool abandon);

  // What the output has not taken: chunks that may not be dropped, still waiting (the one being written
  // included); the errno of the last write when it failed (0: it did not); how long the write in progress has
  // been blocked (zero when none is).
  struct TBacklog {
    std::size_t Kept = 0;
    int Error = 0;
    std::chrono::steady_clock::duration Blocked{};
  };
  [[nodiscard]] TBacklog Backlog() const;

  // Writes to a file descriptor, each chunk whole (retried after signals).
  static std::function<bool(const std::string&)> FdSink(int fd);
  // The same, telling how far it got: a closed pipe is gone, any other error may pass.
  static TSink FdKeepSink(int fd);

 private:
  struct TChunk {
    std::string Text;
    bool Droppable = false;
  };
  struct TState {
    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<TChunk> Chunks;
    std::size_t Bytes = 0;
    std::size_t KeptQueued = 0;  // chunks in Chunks that may not be dropped
    bool Held = false;           // the writer has a chunk it has not written whole yet
    bool HeldKept = false;       // and that one may not be dropped
    bool Writing = false;
    std::chrono::steady_clock::time_point WritingSince;
    int Error = 0;
    bool Closing = false;
    bool Abandoned = false;
    bool Broken = false;
    bool Keep = false;
    std::chrono::milliseconds RetryEvery{1000};
    std::atomic<std::size_t> Dropped{0};
  };
  static void Writer(const std::shared_ptr<TState>& state, const TSink& sink);
  // Under the state's lock.
  static void DropDroppable(TState& state);

  std::shared_ptr<TState> m_State;
  std::size_t m_Limit;
  std::thread m_Thread;
  bool m_LeftBehind = false;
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
