// The build-time digests of the carried images against what the program computes from them at run time.
#include <gtest/gtest.h>

#include <string>

#include "DevUtils.h"
#include "FirmwareInfo.h"
#include "HexLoader.h"
#include "Resources.h"

namespace quentaris {
namespace {

// The build took its digest with its own tools (the loader in a build tool, CMake's SHA-256); `info`
// computes the same from the embedded text with OpenSSL. Both must name the same bytes and range.
TEST(CarriedDigest, BuildTimeDigestIsWhatInfoComputesAtRunTime) {
  const TFirmwareInfo info = CarriedFirmware();
  ASSERT_EQ(info.Images.size(), 2u);
  for (const TImageInfo& image : info.Images) {
    SCOPED_TRACE(image.Resource);
    const auto digest = CarriedImageDigest(image.Resource);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(image.Loaded);
    EXPECT_EQ(digest->First, image.First);
    EXPECT_EQ(digest->Last, image.Last);
    EXPECT_EQ(std::string(digest->Sha256), image.ProgrammedSha256);
    EXPECT_EQ(digest->Sha256.size(), 64u);
    EXPECT_EQ(digest->Sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(info.Images[0].First, 0x4000);
  EXPECT_EQ(info.Images[0].Last, 0x3FFFF);
  EXPECT_EQ(info.Images[1].First, 0);
  EXPECT_EQ(info.Images[1].Last, 0xFBFF);
  EXPECT_FALSE(CarriedImageDigest("FW_16"));
}

// Each image passes for its own controller's row only; a byte changed anywhere in the programmed range fails.
TEST(CarriedDigest, CheckPassesForTheCarriedBytesOnly) {
  struct Image {
    const char* Name;
    int32_t Row;
    int32_t OtherRow;
  };
  for (const Image& im : {Image{"FW_32", 18, 9}, Image{"FW_8", 9, 18}}) {
    SCOPED_TRACE(im.Name);
    TContext ctx;
    ctx.FindResource = FindEmbeddedResource;
    SelectSensorType(ctx, im.Row);
    const auto res = FindEmbeddedResource(im.Name, "HEX");
    ASSERT_TRUE(res);
    ASSERT_TRUE(ReadHexText(ctx, {reinterpret_cast<const char*>(res->data()), res->size()}, 0x3FFFF, 1));
    ctx.ImageBuf = ctx.LoadBuf;
    EXPECT_TRUE(ProgrammedBytesAreCarried(ctx, im.Name));
    const char* other = std::string_view(im.Name) == "FW_32" ? "FW_8" : "FW_32";
    EXPECT_FALSE(ProgrammedBytesAreCarried(ctx, other));
    const auto digest = CarriedImageDigest(im.Name);
    for (const int32_t at : {digest->First, (digest->First + digest->Last) / 2, digest->Last}) {
      ctx.ImageBuf[static_cast<std::size_t>(at)] ^= 0x01;
      EXPECT_FALSE(ProgrammedBytesAreCarried(ctx, im.Name)) << at;
      ctx.ImageBuf[static_cast<std::size_t>(at)] ^= 0x01;
    }
    // Bytes outside the range are not programmed and do not count.
    const auto above = static_cast<std::size_t>(digest->Last) + 1;
    if (digest->First > 0) ctx.ImageBuf[static_cast<std::size_t>(digest->First - 1)] ^= 0x01;
    if (above < ctx.ImageBuf.size()) ctx.ImageBuf[above] ^= 0x01;
    EXPECT_TRUE(ProgrammedBytesAreCarried(ctx, im.Name));
    // Another row's range is not what the digest vouches for.
    SelectSensorType(ctx, im.OtherRow);
    EXPECT_FALSE(ProgrammedBytesAreCarried(ctx, im.Name));
  }
}

}  // namespace
}  // namespace quentaris
