// The station's --events-file: opened with a torn last line cut back, written by a queue that keeps every
// outcome until the disk takes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "OutputQueue.h"

namespace quentaris::cli {

// A line the file ends in without its line break (a power cut, or a disk that filled up in the middle of it)
// is cut off at the start, so that no event is written on the same line; the warning says what went. A file
// that cannot be made because the disk is full is made by the writer once the disk takes it. Outcomes and the
// summary wait while the disk fails or stalls and are tried again every second; progress is dropped then.
class TEventsFile {
 public:
  // Null (error set) when the file cannot be opened for another reason than a full disk. warning: a torn last
  // line cut off.
  static std::unique_ptr<TEventsFile> Open(const std::string& path, std::string& warning, std::string& error);
  ~TEventsFile();
  TEventsFile(const TEventsFile&) = delete;
  TEventsFile& operator=(const TEventsFile&) = delete;

  TOutputQueue& Queue() { return *m_Queue; }
  [[nodiscard]] const std::string& Path() const { return m_Path; }

  // Lines that may not be dropped and have not been written (empty reason: none, or none for long).
  // stalledAfter: how long a write may take before it counts as the disk not taking the lines.
  struct TState {
    std::size_t Waiting = 0;
    std::string Reason;  // "cannot write the events to FILE: No space left on device", or that it stalls
  };
  [[nodiscard]] TState State(std::chrono::steady_clock::duration stalledAfter) const;
  // Waits at most until `until` for every line to be written, then ends the writer: one blocked on a stalled
  // disk is left to the process's end, with its descriptor. What was not written (Waiting 0: everything was).
  TState Close(std::chrono::steady_clock::time_point until);

 private:
  struct TFile;
  TEventsFile(std::string path, std::shared_ptr<TFile> file);

  std::string m_Path;
  std::shared_ptr<TFile> m_File;
  std::unique_ptr<TOutputQueue> m_Queue;
  bool m_Closed = false;
};

// Cuts a regular file that does not end in a line break back to just after its last one (to nothing when it
// has none), reading only as far back as that line break. dropped: the text cut off. False (error set) when
// it could not be read or cut.
bool CutTornLine(int fd, std::string& dropped, std::string& error);

// "87 bytes: "{\"event\":\"outc…"": the size and the start of a text cut off, for a warning.
std::string DroppedText(const std::string& dropped);

}  // namespace quentaris::cli
