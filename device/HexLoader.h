// Firmware image loading: extraction of an embedded image to a private temporary file and the Intel HEX
// reader.
#pragma once

#include <cstddef>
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

// The folder under TEMP or XDG_RUNTIME_DIR; in the system's shared temporary folder it is FwTempFolderName
// followed by "-" and the user id, so that each user has a folder of their own.
inline constexpr std::string_view FwTempFolderName = "QUENTARIS";
// Each load extracts to a file of its own: this prefix, a random part, then FwTempFileSuffix.
inline constexpr std::string_view FwTempFilePrefix = "QUENTARIS_FW-";
inline constexpr std::string_view FwTempFileSuffix = ".hex";

// Builds ctx.FwTempPath, extracts resource ResName of type "HEX" there and loads it into ImageBuf.
// FwLoaded tells whether that worked; the result only whether the temporary folder could be prepared
// (and no read error happened). The file gets a name of its own, created exclusively, so that no other
// load (of this program or another one sharing the folder) can write to it or replace it before it is
// read; RemoveFwTempFile removes it afterwards.
bool LoadFirmware(TContext& ctx, std::string_view ResName, bool& FwLoaded);

// Removes what the last LoadFirmware left: its file (a regular file only, never the folder FwTempPath
// names when the folder was refused) and the folder it made for that one load, if it did. False when
// there was no file to remove.
bool RemoveFwTempFile(TContext& ctx);

// Writes the resource to FileName, which must not exist yet: the file is created new and exclusively,
// owner-only, and never through a symbolic link; an existing file or link at that name is left alone
// and the result is false.
bool ExtractResourceToFile(TContext& ctx, std::string_view ResName, const std::string& FileName,
                           std::string_view ResType);

// Loads ctx.FwTempPath with limit 0x3FFFF in mode 1; on success copies LoadBuf into ImageBuf. An image
// from which no data byte was loaded is a failure: it would program an erased controller.
bool LoadImageBuf(TContext& ctx);

// Opens FileName and runs the reader on it. Throws HexReadError when reading fails midway.
// stored, when given, receives the number of data bytes the reader stored.
bool LoadHexFile(TContext& ctx, const std::string& FileName, uint32_t AddrLimit, uint8_t Mode,
                 std::size_t* stored = nullptr);

// The record reader on an opened stream: fills LoadBuf. Throws HexReadError when the stream fails.
bool ReadHexRecords(TContext& ctx, std::istream& in, uint32_t AddrLimit, uint8_t Mode,
                    std::size_t* stored = nullptr);
// The same reader on text already in memory. A text without data records reads with success (and
// stored 0); whoever loads an image decides that this is not an image.
bool ReadHexText(TContext& ctx, std::string_view text, uint32_t AddrLimit, uint8_t Mode,
                 std::size_t* stored = nullptr);

// Hex digits to a number; characters that are no hex digit count as 0, empty text gives 0.
int32_t HexToInt(std::string_view text);

// Where the QUENTARIS folder goes: TEMP if set and not empty, else XDG_RUNTIME_DIR, else the system's
// temporary folder.
std::string FwTempBase();
// The folder the images are extracted to: FwTempBase()/QUENTARIS under TEMP or XDG_RUNTIME_DIR (folders
// of the user's own), FwTempBase()/QUENTARIS-<uid> in the system's temporary folder.
std::string FwTempFolder();
// Creates the folder (mode 0700, missing parents too) or accepts an existing one, but only when it is a
// real directory of the current user that nobody else may write to.
bool PrepareFwTempFolder(const std::string& folder);

}  // namespace quentaris
