// The events file: opening and mending it, and the sink that reopens it once a full disk lets it be made.
#include "EventsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "OutputJson.h"

namespace quentaris::cli {

namespace {

bool DiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

std::string Cannot(const std::string& path, int error) {
  return "cannot write the events to " + path + ": " + std::strerror(error);
}

}  // namespace

bool CutTornLine(int fd, std::string& dropped, std::string& error) {
  dropped.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
  constexpr off_t kBlock = 65536;
  std::vector<char> buf(static_cast<std::size_t>(kBlock));
  off_t end = st.st_size;
  // The text after the last line break, gathered from the end backwards.
  std::string tail;
  for (;;) {
    const off_t from = end > kBlock ? end - kBlock : 0;
    const auto want = static_cast<std::size_t>(end - from);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buf.data() + got, want - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n == 0 ? "the file got shorter while it was read" : std::strerror(errno);
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    std::size_t at = want;
    while (at > 0 && buf[at - 1] != '\n') --at;
    if (end == st.st_size && at == want) return true;  // ends in a line break: nothing torn
    tail.insert(0, buf.data() + at, want - at);
    if (at > 0 || from == 0) {
      const off_t keep = from + static_cast<off_t>(at);
      if (::ftruncate(fd, keep) != 0) {
        error = std::strerror(errno);
        return false;
      }
      dropped = std::move(tail);
      return true;
    }
    end = from;
  }
}

std::string DroppedText(const std::string& dropped) {
  constexpr std::size_t kShown = 80;
  std::string start = dropped.substr(0, kShown);
  return std::to_string(dropped.size()) + " bytes: " + Dump(nlohmann::json(start), false) +
         (dropped.size() > kShown ? "..." : "");
}

// The descriptor, shared with the writer thread, which may outlive the station on a stalled disk.
struct TEventsFile::TFile {
  std::mutex Mutex;
  std::string Path;
  int Fd = -1;  // -1: not made yet (the disk was full)
  int OpenError = 0;

  // Opens it (made when missing). True when it is open.
  bool OpenLocked() {
    if (Fd >= 0) return true;
    // What is there already (a FIFO to a reader, a terminal) is written as it is; a regular file is opened
    // readable too, so that a torn last line can be found.
    struct stat st {};
    const bool special = ::stat(Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    const int flags = (special ? O_WRONLY : O_RDWR | O_CREAT) | O_APPEND | O_CLOEXEC | O_NOCTTY;
    Fd = ::open(Path.c_str(), flags, 0666);
    OpenError = Fd < 0 ? errno : 0;
    return Fd >= 0;
  }
};

TEventsFile::TEventsFile(std::string path, std::shared_ptr<TFile> file)
    : m_Path(std::move(path)), m_File(std::move(file)) {
  TOutputQueue::TKeep keep;
  keep.Sink = [file = m_File](std::string_view text) {
    std::lock_guard lock(file->Mutex);
    if (!file->OpenLocked()) return TSinkResult{0, file->OpenError, false};
    return TOutputQueue::FdKeepSink(file->Fd)(text);
  };
  m_Queue = std::make_unique<TOutputQueue>(std::move(keep));
}

std::unique_ptr<TEventsFile> TEventsFile::Open(const std::string& path, std::string& warning,
                                               std::string& error) {
  warning.clear();
  auto file = std::make_shared<TFile>();
  file->Path = path;
  if (!file->OpenLocked() && !DiskFull(file->OpenError)) {
    error = Cannot(path, file->OpenError);
    return nullptr;
  }
  if (file->Fd >= 0) {
    std::string dropped;
    std::string why;
    if (!CutTornLine(file->Fd, dropped, why)) {
      error = "cannot mend the events file " + path + ": " + why;
      ::close(file->Fd);
      return nullptr;
    }
    if (!dropped.empty()) {
      warning = "the events file " + path + " ended in a line cut short; cut back to its last whole line, dropping " +
                DroppedText(dropped);
    }
  }
  return std::unique_ptr<TEventsFile>(new TEventsFile(path, std::move(file)));
}

TEventsFile::~TEventsFile() { Close(std::chrono::steady_clock::now()); }

TEventsFile::TState TEventsFile::State(std::chrono::steady_clock::duration stalledAfter) const {
  const TOutputQueue::TBacklog b = m_Queue->Backlog();
  TState s;
  s.Waiting = b.Kept;
  if (b.Error != 0) {
    s.Reason = Cannot(m_Path, b.Error);
  } else if (b.Blocked >= stalledAfter && b.Blocked > std::chrono::steady_clock::duration::zero()) {
    // While the station runs the text stays the same as the seconds pass (a log gets it once).
    const bool atEnd = stalledAfter == std::chrono::steady_clock::duration::zero();
    s.Reason = "the events file " + m_Path + " has taken nothing for " + (atEnd ? "" : "over ") +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(atEnd ? b.Blocked : stalledAfter)
                                  .count()) +
               " s";
  }
  return s;
}

TEventsFile::TState TEventsFile::Close(std::chrono::steady_clock::time_point until) {
  if (m_Closed) return {};
  m_Closed = true;
  const bool drained = m_Queue->Drain(until);
  TState left = drained ? TState{} : State(std::chrono::steady_clock::duration::zero());
  // A write the writer is still blocked in keeps the descriptor (and the lock around it): both are left to
  // the process's end.
  if (m_Queue->Close(!drained)) {
    std::lock_guard lock(m_File->Mutex);
    if (m_File->Fd >= 0) ::close(m_File->Fd);
    m_File->Fd = -1;
  }
  return left;
}

}  // namespace quentaris::cli
