// What a read-back leaves on disk: Intel HEX of the bytes read, and files that appear whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quentaris {

// Where the main controller's flash lies in its images' addresses (the bootloader's 32-bit block address):
// the HEX reader takes its linear address records 0x8000..0x8007 as that flash.
inline constexpr uint32_t kMainHexBase = 0x80000000u;

// Intel HEX of bytes placed from address on: data records of 16 bytes that never cross a 64 KiB boundary,
// an extended linear address record before the first data record whenever the upper 16 address bits are
// not 0 and again wherever they change, then the end record; CR LF line ends, upper-case digits.
std::string IntelHexText(std::span<const uint8_t> bytes, uint32_t address);

struct TFileToWrite {
  std::string Path;
  std::string Content;
};

// Places the files as one set, all in one folder: each is written under a hidden temporary name there first
// (flushed to disk), then renamed to its name, so that no file ever stands half-written under its name.
// Without overwrite an existing file is kept and refused. With overwrite the files they replace are kept
// under hidden names until every new file is in place, so a failure in the middle (or a process killed
// there, see RecoverInterruptedWrites) puts the old set back instead of leaving new files beside old ones.
// On any failure the folder is left as it was, and error says which file and why. The files get the
// permissions the umask leaves of 0666, as any other program's new files.
// beforeRename, for tests: called before the i-th file is renamed into place; false makes that rename fail.
bool WriteFilesWhole(const std::vector<TFileToWrite>& files, bool overwrite, std::string& error,
                     const std::function<bool(std::size_t)>& beforeRename = {});

// A run of WriteFilesWhole that was killed (or lost its power) leaves its hidden files in the folder: the
// next run there finishes it, putting the old files back unless every new one was already in place, and
// removes them. Runs still going on in the folder (another process) are left alone. Returns how many
// interrupted runs it found.
int RecoverInterruptedWrites(const std::string& folder);

}  // namespace quentaris
