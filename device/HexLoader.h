// Firmware image loading: extraction of an embedded image to a private temporary file and the Intel HEX
// reader.
#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DevContext.h"

namespace quentaris {

// Raised by the reader when the stream itself fails; LoadFirmware turns it into false.
class HexReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view FwTempFolderName = "QUENTARIS";
inline constexpr std::string_view FwTempFileName = "QUENTARIS_FW.hex";

// Builds ctx.FwTempPath, extracts resource ResName of type "HEX" there and loads it into ImageBuf.
// FwLoaded tells whether that worked; the result only whether the temporary folder could be prepared
// (and no read error happened).
bool LoadFirmware(TContext& ctx, std::string_view ResName, bool& FwLoaded);

// Writes the resource to FileName, replacing an existing file; the file is created new, owner-only,
// and never through a symbolic link.
bool ExtractResourceToFile(TContext& ctx, std::string_view ResName, const std::string& FileName,
                           std::string_view ResType);

// Loads ctx.FwTempPath with limit 0x3FFFF in mode 1; on success copies LoadBuf into ImageBuf.
bool LoadImageBuf(TContext& ctx);

// Opens FileName and runs the reader on it. Throws HexReadError when reading fails midway.
bool LoadHexFile(TContext& ctx, const std::string& FileName, uint32_t AddrLimit, uint8_t Mode);

// The record reader on an opened stream: fills LoadBuf. Throws HexReadError when the stream fails.
bool ReadHexRecords(TContext& ctx, std::istream& in, uint32_t AddrLimit, uint8_t Mode);
// The same reader on text already in memory.
bool ReadHexText(TContext& ctx, std::string_view text, uint32_t AddrLimit, uint8_t Mode);

// Hex digits to a number; characters that are no hex digit count as 0, empty text gives 0.
int32_t HexToInt(std::string_view text);

// Where the QUENTARIS folder goes: TEMP if set and not empty, else XDG_RUNTIME_DIR, else the system's
// temporary folder.
std::string FwTempBase();
// Creates the folder (mode 0700, missing parents too) or accepts an existing one, but only when it is a
// real directory of the current user that nobody else may write to.
bool PrepareFwTempFolder(const std::string& folder);

}  // namespace quentaris
