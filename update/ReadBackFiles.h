// What a read-back leaves on disk: Intel HEX of the bytes read, and files that appear whole or not at all.
#pragma once

#include <cstdint>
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

// Writes every file under a temporary name in its own folder first (flushed to disk), then renames them to
// their names, so that no file ever stands half-written under its name. Without overwrite an existing file is
// kept and refused. On any failure the temporary files and the files this call already renamed are
// removed, and error says which file and why. The files are readable by everybody (0644).
bool WriteFilesWhole(const std::vector<TFileToWrite>& files, bool overwrite, std::string& error);

}  // namespace quentaris
