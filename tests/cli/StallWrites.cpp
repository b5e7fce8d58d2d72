// A preload for tests: writes to one file hang while a flag file stands beside it, as on a disk that stops
// answering (a hung network share, a dying USB stick), without FUSE or root.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// QUENTARIS_TEST_STALL: the file whose writes hang while QUENTARIS_TEST_STALL.stall exists.
void StallIfAsked(int fd) {
  const char* target = ::getenv("QUENTARIS_TEST_STALL");
  if (target == nullptr || *target == '\0') return;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (std::strcmp(path, target) != 0) return;
  const std::string flag = std::string(target) + ".stall";
  const timespec pause{0, 20 * 1000 * 1000};
  while (::access(flag.c_str(), F_OK) == 0) ::nanosleep(&pause, nullptr);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  StallIfAsked(fd);
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  StallIfAsked(fd);
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return next(fd, buf, count, offset);
}

int fdatasync(int fd) {
  StallIfAsked(fd);
  static const auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}

}  // extern "C"
