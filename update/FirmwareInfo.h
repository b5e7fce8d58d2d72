// What the program carries: firmware version, variant, and for each image its programmed range and digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DevContext.h"

namespace quentaris {

struct TImageInfo {
  std::string Resource;    // "FW_32" or "FW_8"
  std::string Controller;  // "main" or "auxiliary"
  bool Loaded = false;     // the image could be read
  int32_t First = 0;       // programmed range, inclusive
  int32_t Last = -1;
  int32_t Size = 0;              // bytes programmed (Last - First + 1)
  std::size_t HexSize = 0;       // bytes of the embedded Intel HEX text
  std::string HexSha256;         // of the embedded Intel HEX text
  std::string ProgrammedSha256;  // of the bytes programmed, as they are written
};

struct TFirmwareInfo {
  std::u16string Version;  // "V2.81"
  bool IsMobile = true;    // built for the mobile variant (letter "M")
  std::vector<TImageInfo> Images;
};

TFirmwareInfo CarriedFirmware();

// A carried image as the update loads it: the HEX reader's buffer (index = address), read in memory under
// that device-type row (MainImageRow, AuxImageRow). Empty when the resource is missing, the reader refuses
// it or stores nothing, or its bytes over the programmed range are not those the build took the digest of.
std::optional<std::vector<uint8_t>> LoadCarriedImage(const ResourceLookup& find, std::string_view resource,
                                                     int32_t row);

// Lower-case hex SHA-256.
std::string Sha256Hex(const uint8_t* data, std::size_t n);

// Whether the bytes the next programming sequence writes for this image ("FW_32" for the main controller,
// "FW_8" for the auxiliary one) are exactly the carried ones: the range the current device type gives that
// controller is the range the build took, and ImageBuf over it has the SHA-256 the build computed from the
// embedded image. Whatever was read, by whichever way it reached the buffer, only the carried bytes pass.
[[nodiscard]] bool ProgrammedBytesAreCarried(const TContext& ctx, std::string_view resource);

}  // namespace quentaris
