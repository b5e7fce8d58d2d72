// Intel HEX writing and the whole-or-nothing placing of the read-back files.
#include "ReadBackFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string_view>

namespace quentaris {

namespace {

constexpr std::size_t kRecordBytes = 16;

void AppendRecord(std::string& out, uint8_t type, uint16_t offset, std::span<const uint8_t> data) {
  static const char* const digits = "0123456789ABCDEF";
  auto put = [&](uint8_t b) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  };
  const auto length = static_cast<uint8_t>(data.size());
  unsigned sum = length + (offset >> 8) + (offset & 0xFF) + type;
  out += ':';
  put(length);
  put(static_cast<uint8_t>(offset >> 8));
  put(static_cast<uint8_t>(offset & 0xFF));
  put(type);
  for (const uint8_t b : data) {
    put(b);
    sum += b;
  }
  put(static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
  out += "\r\n";
}

std::string Reason(const std::string& path, int err) { return path + ": " + std::strerror(err); }

bool WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

// Every hidden name of a run starts so; a run is known by the random id that follows.
constexpr std::string_view kPrefix = ".quentaris-write-";
// A run's journal while it is being started: not yet looked at by recovery, so that nobody takes a run
// for dead in the moment before its owner has locked it.
constexpr std::string_view kStarting = ".start";

std::string JournalName(const std::string& id) { return std::string(kPrefix) + id; }
std::string NewName(const std::string& id, std::size_t i) {
  return std::string(kPrefix) + id + "-" + std::to_string(i) + ".new";
}
std::string KeptName(const std::string& id, std::size_t i) {
  return std::string(kPrefix) + id + "-" + std::to_string(i) + ".old";
}

std::string RandomId() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
  return buf;
}

bool IsHexId(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One file of a run as its journal records it: whether a file stood at its name before (kept aside under
// KeptName until the run is done), and the inode of the new file, which tells whether the rename happened.
struct TJournalLine {
  std::size_t Index = 0;
  bool HadOld = false;
  ino_t NewIno = 0;
  std::string Name;
};

std::string JournalText(const std::vector<TJournalLine>& lines) {
  std::string out = "quentaris-write 1\n";
  for (const auto& l : lines) {
    out += "file " + std::to_string(l.Index) + " " + (l.HadOld ? "1" : "0") + " " + std::to_string(l.NewIno) + " " +
           l.Name + "\n";
  }
  return out;
}

// The journal's files, and whether the run got as far as having every new file in place.
bool ParseJournal(const std::string& text, std::vector<TJournalLine>& lines, bool& done) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "quentaris-write 1") return false;
  done = false;
  while (std::getline(in, line)) {
    if (line == "done") {
      done = true;
      continue;
    }
    std::istringstream f(line);
    std::string word;
    TJournalLine l;
    int hadOld = 0;
    unsigned long long ino = 0;
    if (!(f >> word >> l.Index >> hadOld >> ino) || word != "file") return false;
    f.get();
    std::getline(f, l.Name);
    if (l.Name.empty() || l.Name.find('/') != std::string::npos) return false;
    l.HadOld = hadOld != 0;
    l.NewIno = static_cast<ino_t>(ino);
    lines.push_back(std::move(l));
  }
  return true;
}

bool Here(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Ends a run: when done, the old files go; otherwise every name gets back what stood there before.
void Settle(int dir, const std::string& id, const std::vector<TJournalLine>& lines, bool done) {
  for (const TJournalLine& l : lines) {
    const std::string kept = KeptName(id, l.Index);
    struct stat st {};
    const bool placed = Here(dir, l.Name, st) && st.st_ino == l.NewIno;
    if (done) {
      ::unlinkat(dir, kept.c_str(), 0);
    } else if (l.HadOld) {
      struct stat keptSt {};
      if (Here(dir, kept, keptSt)) {
        // The old file was moved aside (no hard links here) or replaced: it goes back under its name.
        if (placed || !Here(dir, l.Name, st)) {
          ::renameat(dir, kept.c_str(), dir, l.Name.c_str());
        } else {
          ::unlinkat(dir, kept.c_str(), 0);
        }
      }
    } else if (placed) {
      ::unlinkat(dir, l.Name.c_str(), 0);
    }
    ::unlinkat(dir, NewName(id, l.Index).c_str(), 0);
  }
}

// Removes whatever hidden file of the run is still there (new files written before the journal named them).
void RemoveRunFiles(int dir, const std::string& id) {
  const int scan = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  const std::string stem = JournalName(id) + "-";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n.substr(0, stem.size()) == stem) names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) ::unlinkat(dir, n.c_str(), 0);
}

bool ReadFd(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int RecoverIn(int dir) {
  const int scan = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return 0;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return 0;
  }
  std::vector<std::string> journals;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view rest = n.substr(kPrefix.size());
    if (rest.size() > kStarting.size() && rest.substr(rest.size() - kStarting.size()) == kStarting) {
      rest.remove_suffix(kStarting.size());
    }
    if (IsHexId(rest)) journals.emplace_back(n);
  }
  ::closedir(d);
  int found = 0;
  for (const std::string& name : journals) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The owner holds the lock as long as it lives: a run that is still going on is not touched.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    struct stat st {};
    // Someone else finished it between the listing and the lock.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    const std::string id = name.substr(kPrefix.size(), 16);
    std::string text;
    std::vector<TJournalLine> lines;
    bool done = false;
    if (ReadFd(fd, text) && ParseJournal(text, lines, done)) Settle(dir, id, lines, done);
    RemoveRunFiles(dir, id);
    ::fsync(dir);
    ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
    ++found;
  }
  return found;
}

}  // namespace

std::string IntelHexText(std::span<const uint8_t> bytes, uint32_t address) {
  std::string out;
  out.reserve(bytes.size() / kRecordBytes * 45 + 64);
  uint32_t upper = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const uint32_t a = address + static_cast<uint32_t>(at);
    if (a >> 16 != upper) {
      upper = a >> 16;
      const uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)};
      AppendRecord(out, 4, 0, ela);
    }
    // A record ends at the next 64 KiB boundary, where the next linear address record goes.
    const std::size_t room = 0x10000u - (a & 0xFFFFu);
    const std::size_t n = std::min({kRecordBytes, bytes.size() - at, room});
    AppendRecord(out, 0, static_cast<uint16_t>(a & 0xFFFF), bytes.subspan(at, n));
    at += n;
  }
  AppendRecord(out, 1, 0, {});
  return out;
}

// Renames without replacing an existing file; where the file system cannot do that in one step, a hard
// link does the same.
bool PlaceNew(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

bool WriteFilesWhole(const std::vector<TFileToWrite>& files, bool overwrite, std::string& error,
                     const std::function<bool(std::size_t)>& beforeRename) {
  if (files.empty()) return true;
  const std::filesystem::path folderPath = std::filesystem::path(files.front().Path).parent_path();
  const std::string folder = folderPath.empty() ? "." : folderPath.string();
  for (const TFileToWrite& f : files) {
    const std::filesystem::path p(f.Path);
    const std::string name = p.filename().string();
    if (p.parent_path() != folderPath || name.empty() || name.find('\n') != std::string::npos) {
      error = f.Path + ": the files of one set go into one folder";
      return false;
    }
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = Reason(folder, errno);
    return false;
  }
  RecoverIn(dir);

  const std::string id = RandomId();
  const std::string journalName = JournalName(id);
  const std::string starting = journalName + std::string(kStarting);
  std::vector<TJournalLine> lines;
  int journal = -1;
  bool published = false;
  auto fail = [&](const std::string& why) {
    error = why;
    if (!lines.empty()) Settle(dir, id, lines, false);
    RemoveRunFiles(dir, id);
    if (journal >= 0) {
      ::unlinkat(dir, (published ? journalName : starting).c_str(), 0);
      ::close(journal);
    }
    ::fsync(dir);
    ::close(dir);
    return false;
  };

  journal = ::openat(dir, starting.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (journal < 0) return fail(Reason(folder, errno));
  if (::flock(journal, LOCK_EX) != 0 || !WriteAll(journal, JournalText({})) ||
      ::renameat(dir, starting.c_str(), dir, journalName.c_str()) != 0) {
    return fail(Reason(folder, errno));
  }
  published = true;

  std::vector<TJournalLine> planned;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TFileToWrite& f = files[i];
    TJournalLine l;
    l.Index = i;
    l.Name = std::filesystem::path(f.Path).filename().string();
    struct stat old {};
    if (Here(dir, l.Name, old)) {
      if (!overwrite) return fail(f.Path + " exists already");
      if (S_ISDIR(old.st_mode)) return fail(Reason(f.Path, EISDIR));
      l.HadOld = true;
    }
    // Created as any new file is, so the umask decides who may read it.
    const int fd = ::openat(dir, NewName(id, i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Reason(f.Path, errno));
    struct stat st {};
    const bool written = WriteAll(fd, f.Content) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) return fail(Reason(f.Path, written ? errno : writeErrno));
    l.NewIno = st.st_ino;
    planned.push_back(std::move(l));
  }

  // The journal names every file before anything under the files' names changes, so that a run killed from
  // here on can be put back.
  if (::ftruncate(journal, 0) != 0 || ::lseek(journal, 0, SEEK_SET) != 0 || !WriteAll(journal, JournalText(planned)) ||
      ::fsync(journal) != 0) {
    return fail(Reason(folder, errno));
  }
  lines = planned;
  for (const TJournalLine& l : lines) {
    if (!l.HadOld) continue;
    const std::string kept = KeptName(id, l.Index);
    // A second name keeps the old file where it is; a file system without hard links gets it moved aside.
    if (::linkat(dir, l.Name.c_str(), dir, kept.c_str(), 0) != 0 &&
        ::renameat(dir, l.Name.c_str(), dir, kept.c_str()) != 0) {
      return fail(Reason(files[l.Index].Path, errno));
    }
  }
  ::fsync(dir);
  for (const TJournalLine& l : lines) {
    const std::string& to = files[l.Index].Path;
    const std::string from = NewName(id, l.Index);
    errno = EIO;
    const bool go = !beforeRename || beforeRename(l.Index);
    const bool ok = go && (overwrite ? ::renameat(dir, from.c_str(), dir, l.Name.c_str()) == 0
                                     : PlaceNew(dir, from, l.Name));
    if (!ok) return fail(errno == EEXIST ? to + " exists already" : Reason(to, errno));
  }
  ::fsync(dir);
  if (!WriteAll(journal, "done\n") || ::fsync(journal) != 0) return fail(Reason(folder, errno));
  Settle(dir, id, lines, true);
  ::unlinkat(dir, journalName.c_str(), 0);
  ::fsync(dir);
  ::close(journal);
  ::close(dir);
  return true;
}

int RecoverInterruptedWrites(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const int found = RecoverIn(dir);
  ::close(dir);
  return found;
}

}  // namespace quentaris
