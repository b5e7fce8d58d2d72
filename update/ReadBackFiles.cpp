// Intel HEX writing and the whole-or-nothing placing of the read-back files.
#include "ReadBackFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// Renames without replacing an existing file; where the file system cannot do that in one step, a hard
// link does the same.
bool PlaceNew(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

bool WriteFilesWhole(const std::vector<TFileToWrite>& files, bool overwrite, std::string& error) {
  std::vector<std::string> temps;
  std::vector<std::string> placed;
  auto undo = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
    for (const auto& p : placed) ::unlink(p.c_str());
    return false;
  };
  for (const TFileToWrite& f : files) {
    const std::filesystem::path path(f.Path);
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      error = Reason(f.Path, errno);
      return undo();
    }
    temps.push_back(temp);
    const bool written = WriteAll(fd, f.Content) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
      error = Reason(f.Path, written ? errno : writeErrno);
      return undo();
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& to = files[i].Path;
    const bool ok = overwrite ? ::rename(temps[i].c_str(), to.c_str()) == 0 : PlaceNew(temps[i], to);
    if (!ok) {
      error = errno == EEXIST ? to + " exists already" : Reason(to, errno);
      return undo();
    }
    placed.push_back(to);
  }
  for (const auto& f : files) SyncFolder(std::filesystem::path(f.Path).parent_path().string());
  return true;
}

}  // namespace quentaris
