// The carried images read in memory with the same HEX reader and device-type rows the update uses.
#include "FirmwareInfo.h"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "DevContext.h"
#include "DevUtils.h"
#include "HexLoader.h"
#include "Programming.h"
#include "Resources.h"

namespace quentaris {

std::string Sha256Hex(const uint8_t* data, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0F];
  }
  return out;
}

namespace {

// The range the sequence of the controller that takes this image programs, for the current device type.
std::optional<TProgRange> RangeFor(const TContext& ctx, std::string_view resource) {
  if (resource == ResNameMainImage) return MainProgramRange(ctx.CurSensorType);
  if (resource == ResNameAuxImage) return AuxProgramRange(ctx.CurSensorType);
  return std::nullopt;
}

TImageInfo ImageOf(std::string_view resource, const char* controller, int32_t row) {
  TImageInfo info;
  info.Resource = std::string(resource);
  info.Controller = controller;
  const auto bytes = FindEmbeddedResource(resource, ResTypeHex);
  if (!bytes) return info;
  info.HexSize = bytes->size();
  info.HexSha256 = Sha256Hex(bytes->data(), bytes->size());

  TContext ctx;
  SelectSensorType(ctx, row);
  // The range the programming sequence writes for its row.
  const std::optional<TProgRange> range = RangeFor(ctx, resource);
  if (!range) return info;
  info.First = range->First;
  info.Last = range->Last;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t stored = 0;
  try {
    info.Loaded = ReadHexText(ctx, text, 0x3FFFF, 1, &stored) && stored > 0;
  } catch (const HexReadError&) {
    info.Loaded = false;
  }
  if (!info.Loaded || info.First < 0 || info.Last < info.First ||
      static_cast<std::size_t>(info.Last) >= ctx.LoadBuf.size()) {
    info.Loaded = false;
    return info;
  }
  info.Size = info.Last - info.First + 1;
  info.ProgrammedSha256 = Sha256Hex(ctx.LoadBuf.data() + info.First, static_cast<std::size_t>(info.Size));
  return info;
}

}  // namespace

bool ProgrammedBytesAreCarried(const TContext& ctx, std::string_view resource) {
  const std::optional<TCarriedDigest> carried = CarriedImageDigest(resource);
  const std::optional<TProgRange> range = RangeFor(ctx, resource);
  if (!carried || !range || carried->Sha256.empty()) return false;
  // Another range would program other bytes than the ones the digest vouches for, even from the same image.
  if (range->First != carried->First || range->Last != carried->Last) return false;
  if (range->First < 0 || range->Last < range->First || static_cast<std::size_t>(range->Last) >= ctx.ImageBuf.size()) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(range->Last - range->First) + 1;
  return Sha256Hex(ctx.ImageBuf.data() + range->First, size) == carried->Sha256;
}

TFirmwareInfo CarriedFirmware() {
  TFirmwareInfo info;
  std::vector<std::u16string> strings;
  ReadBuildStrings(strings);
  if (!strings.empty()) info.IsMobile = strings[0] == u"M";
  if (strings.size() > 1) info.Version = strings[1];
  info.Images.push_back(ImageOf(ResNameMainImage, "main", MainImageRow));
  info.Images.push_back(ImageOf(ResNameAuxImage, "auxiliary", AuxImageRow));
  return info;
}

std::optional<std::vector<uint8_t>> LoadCarriedImage(const ResourceLookup& find, std::string_view resource,
                                                     int32_t row) {
  if (!find) return std::nullopt;
  const auto bytes = find(resource, ResTypeHex);
  if (!bytes) return std::nullopt;
  TContext ctx;
  SelectSensorType(ctx, row);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t stored = 0;
  if (!ReadHexText(ctx, text, 0x3FFFF, 1, &stored) || stored == 0) return std::nullopt;
  // Compared with are only the bytes the build vouches for, as only those are ever programmed.
  ctx.ImageBuf = ctx.LoadBuf;
  if (!ProgrammedBytesAreCarried(ctx, resource)) return std::nullopt;
  return std::move(ctx.ImageBuf);
}

}  // namespace quentaris
