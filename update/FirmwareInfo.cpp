// The carried images read in memory with the same HEX reader and device-type rows the update uses.
#include "FirmwareInfo.h"

#include <openssl/evp.h>

#include <string_view>

#include "DevContext.h"
#include "DevUtils.h"
#include "HexLoader.h"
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
  // The range each programming sequence writes for its row.
  if (ctx.CurSensorType.ACB == 0) {
    info.First = ctx.CurSensorType.ACA;
    info.Last = ctx.CurSensorType.ACAE;
  } else {
    info.First = 0;
    info.Last = ctx.CurSensorType.ACB - 1;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  try {
    info.Loaded = ReadHexText(ctx, text, 0x3FFFF, 1);
  } catch (const HexReadError&) {
    info.Loaded = false;
  }
  if (!info.Loaded || info.Last < info.First || static_cast<std::size_t>(info.Last) >= ctx.LoadBuf.size()) {
    info.Loaded = false;
    return info;
  }
  info.Size = info.Last - info.First + 1;
  info.ProgrammedSha256 = Sha256Hex(ctx.LoadBuf.data() + info.First, static_cast<std::size_t>(info.Size));
  return info;
}

}  // namespace

TFirmwareInfo CarriedFirmware() {
  TFirmwareInfo info;
  std::vector<std::u16string> strings;
  ReadBuildStrings(strings);
  if (!strings.empty()) info.IsMobile = strings[0] == u"M";
  if (strings.size() > 1) info.Version = strings[1];
  info.Images.push_back(ImageOf(ResNameMainImage, "main", 18));
  info.Images.push_back(ImageOf(ResNameAuxImage, "auxiliary", 9));
  return info;
}

}  // namespace quentaris
