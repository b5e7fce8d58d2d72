// Firmware extraction to a private temporary file and the Intel HEX record reader.
#include "HexLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "DevUtils.h"

namespace quentaris {

namespace {

constexpr std::array<uint8_t, 256> MakeDigitTable() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}
constexpr std::array<uint8_t, 256> DigitTable = MakeDigitTable();

inline uint32_t Digit(char c) { return DigitTable[static_cast<unsigned char>(c)]; }

// Field at 1-based position pos of length len, clipped to the line: positions past the end give less.
inline std::string_view Field(std::string_view line, std::size_t pos, std::size_t len) {
  if (pos - 1 >= line.size()) return {};
  return line.substr(pos - 1, len);
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string SystemTempFolder() {
  std::error_code ec;
  std::filesystem::path sys = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : sys.string();
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// TEMP and XDG_RUNTIME_DIR name folders of the user's own. The system's temporary folder is shared by every
// user, so the folder there carries the user id, and anyone may have taken that name first.
struct TFolderChoice {
  std::string Base;
  std::string Folder;
  bool Shared = false;
};

TFolderChoice ChooseFolder() {
  TFolderChoice c;
  if (const char* temp = EnvOrNull("TEMP")) {
    c.Base = temp;
  } else if (const char* run = EnvOrNull("XDG_RUNTIME_DIR")) {
    c.Base = run;
  } else {
    c.Base = SystemTempFolder();
    c.Shared = true;
  }
  c.Folder = c.Base;
  if (c.Folder.empty() || c.Folder.back() != '/') c.Folder += '/';
  c.Folder += FwTempFolderName;
  if (c.Shared) c.Folder += "-" + std::to_string(::geteuid());
  return c;
}

// When someone else holds the per-user name in the shared folder (or made it a link), the load gets a
// folder of its own under a name nobody can know beforehand: mkdtemp creates it new, owner-only.
bool MakeOwnFolder(const std::string& base, std::string& folder) {
  std::string pattern = WithoutTrailingSlashes(base) + "/" + std::string(FwTempFolderName) + "-" +
                        std::to_string(::geteuid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  folder = pattern;
  if (PrepareFwTempFolder(folder)) return true;
  ::rmdir(folder.c_str());
  return false;
}

// Unique enough that two loads practically never pick the same name; the exclusive creation settles
// the rare case in which they do.
std::string RandomPart() {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::random_device source;
  std::string out;
  for (int word = 0; word < 2; ++word) {
    uint32_t v = source();
    for (int i = 0; i < 8; ++i, v >>= 4) out += digits[v & 0x0F];
  }
  return out;
}

enum class TExtract : uint8_t { Created, Exists, Failed };

TExtract ExtractTo(const TContext& ctx, std::string_view ResName, const std::string& FileName,
                   std::string_view ResType) {
  if (!ctx.FindResource) return TExtract::Failed;
  const auto res = ctx.FindResource(ResName, ResType);
  if (!res) return TExtract::Failed;
  // O_EXCL with O_NOFOLLOW: the file is new and ours, whatever was placed at that name before.
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? TExtract::Exists : TExtract::Failed;
  const uint8_t* p = res->data();
  std::size_t left = res->size();
  bool ok = true;
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) ok = false;
  return ok ? TExtract::Created : TExtract::Failed;
}

// A clash of random names is retried with another name; this many clashes in a row mean something else
// fills the folder.
constexpr int kNameAttempts = 8;

}  // namespace

int32_t HexToInt(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) v = (v << 4) + Digit(c);
  return static_cast<int32_t>(v);
}

std::string FwTempBase() { return ChooseFolder().Base; }

std::string FwTempFolder() { return ChooseFolder().Folder; }

bool PrepareFwTempFolder(const std::string& folder) {
  const std::string dir = WithoutTrailingSlashes(folder);
  const std::filesystem::path path(dir);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The folder holds the image between writing and loading it: another local user must not be able to
  // swap the file or point it elsewhere, so only a private directory of our own is accepted.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return true;
}

bool LoadFirmware(TContext& ctx, std::string_view ResName, bool& FwLoaded) {
  FwLoaded = false;
  ctx.FwTempOwnFolder.clear();
  try {
    const TFolderChoice choice = ChooseFolder();
    std::string folder = choice.Folder;
    ctx.FwTempPath = folder + '/';
    if (!PrepareFwTempFolder(folder)) {
      if (!choice.Shared || !MakeOwnFolder(choice.Base, folder)) return false;
      ctx.FwTempOwnFolder = folder;
    }
    folder += '/';
    bool loaded = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      ctx.FwTempPath = folder;
      ctx.FwTempPath += FwTempFilePrefix;
      ctx.FwTempPath += RandomPart();
      ctx.FwTempPath += FwTempFileSuffix;
      const TExtract made = ExtractTo(ctx, ResName, ctx.FwTempPath, "HEX");
      if (made == TExtract::Exists) {
        ctx.FwTempPath = folder;  // not ours: never to be removed
        continue;
      }
      if (made == TExtract::Created) loaded = LoadImageBuf(ctx);
      break;
    }
    FwLoaded = loaded;
    return true;
  } catch (const std::exception&) {
    FwLoaded = false;
    return false;
  }
}

bool RemoveFwTempFile(TContext& ctx) {
  // When the folder was refused, FwTempPath names the folder: only a regular file is removed.
  bool removed = false;
  struct stat st {};
  if (!ctx.FwTempPath.empty() && ::lstat(ctx.FwTempPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    removed = ::unlink(ctx.FwTempPath.c_str()) == 0;
  }
  if (!ctx.FwTempOwnFolder.empty()) {
    ::rmdir(ctx.FwTempOwnFolder.c_str());
    ctx.FwTempOwnFolder.clear();
  }
  return removed;
}

bool ExtractResourceToFile(TContext& ctx, std::string_view ResName, const std::string& FileName,
                           std::string_view ResType) {
  return ExtractTo(ctx, ResName, FileName, ResType) == TExtract::Created;
}

bool LoadImageBuf(TContext& ctx) {
  std::size_t stored = 0;
  if (!LoadHexFile(ctx, ctx.FwTempPath, 0x3FFFF, 1, &stored) || stored == 0) return false;
  std::copy(ctx.LoadBuf.begin(), ctx.LoadBuf.end(), ctx.ImageBuf.begin());
  return true;
}

bool LoadHexFile(TContext& ctx, const std::string& FileName, uint32_t AddrLimit, uint8_t Mode,
                 std::size_t* stored) {
  if (stored != nullptr) *stored = 0;
  std::error_code ec;
  if (!std::filesystem::exists(FileName, ec)) return false;
  std::ifstream in(FileName, std::ios::binary);
  if (!in.is_open()) return false;
  return ReadHexRecords(ctx, in, AddrLimit, Mode, stored);
}

bool ReadHexRecords(TContext& ctx, std::istream& in, uint32_t AddrLimit, uint8_t Mode, std::size_t* stored) {
  if (stored != nullptr) *stored = 0;
  // One read of the whole file, then the lines are parsed in place.
  std::string text;
  constexpr std::size_t Chunk = 1 << 16;
  std::size_t used = 0;
  while (true) {
    text.resize(used + Chunk);
    in.read(text.data() + used, static_cast<std::streamsize>(Chunk));
    used += static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw HexReadError("reading the image failed");
    if (!in) break;
  }
  text.resize(used);
  return ReadHexText(ctx, text, AddrLimit, Mode, stored);
}

bool ReadHexText(TContext& ctx, std::string_view text, uint32_t AddrLimit, uint8_t Mode, std::size_t* stored) {
  std::size_t count = 0;
  auto done = [&](bool result) {
    if (stored != nullptr) *stored = count;
    return result;
  };
  std::fill(ctx.LoadBuf.begin(), ctx.LoadBuf.end(), uint8_t{0xFF});
  if (ctx.LoadBuf.empty()) return done(false);
  // A limit beyond the buffer would let a record write past it.
  const uint32_t limit = std::min<uint32_t>(AddrLimit, static_cast<uint32_t>(ctx.LoadBuf.size() - 1));
  const bool filtered = BitIsSet(14, static_cast<uint32_t>(ctx.CurSensorType.Flags));
  int segClass = 0;
  uint32_t base = 0;
  bool warned = false;

  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = nl != nullptr ? nl : end;
    // A line's text stops at its carriage return; anything up to the line feed is dropped.
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lineEnd - p)));
    const std::string_view line(p, static_cast<std::size_t>((cr != nullptr ? cr : lineEnd) - p));
    p = nl != nullptr ? nl + 1 : end;

    if (line.find('[') != std::string_view::npos) {
      if (!warned) {
        if (ctx.Ui == nullptr || !ctx.Ui->AskYesCancel(CapL(ctx, 16))) return done(false);
        warned = true;
      }
      continue;
    }
    if (line.find(":00000001FF") != std::string_view::npos) continue;

    const std::string_view tt = Field(line, 8, 2);
    const bool linear = tt == "04" && Field(line, 2, 2) == "02";
    if (filtered) {
      if (linear) {
        const auto v = static_cast<uint32_t>(HexToInt(Field(line, 10, 4)));
        if (v == 0x0000) {
          segClass = 2;
        } else if (v == 0x8080) {
          segClass = 3;
        } else if (v >= 0x8000 && v <= 0x8007) {
          segClass = 1;
        }
        base = (v * 65536u) & 0x7FFFFu;
        continue;
      }
      if (Mode == 4) segClass = 4;
      if (segClass != Mode) continue;
    } else if (linear) {
      base = (static_cast<uint32_t>(HexToInt(Field(line, 10, 4))) * 65536u) & 0x7FFFFu;
      continue;
    }
    if (tt != "00") continue;

    const auto n = static_cast<uint32_t>(HexToInt(Field(line, 2, 2)));
    const auto offset = static_cast<uint32_t>(HexToInt(Field(line, 4, 4)));
    uint32_t a = 0;
    if (Mode == 4) {
      base = 0x30000;
      a = offset + 0x30000u - 64000u;
    } else {
      a = offset + base;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (a + i > limit) return done(false);
      const std::size_t at = 9 + 2 * static_cast<std::size_t>(i);
      uint32_t value = 0;
      if (at + 1 < line.size()) {
        value = Digit(line[at]) << 4 | Digit(line[at + 1]);
      } else if (at < line.size()) {
        value = Digit(line[at]);
      }
      ctx.LoadBuf[a + i] = static_cast<uint8_t>(value);
      ++count;
    }
  }
  return done(true);
}

}  // namespace quentaris
