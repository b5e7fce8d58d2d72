// Writes the bytes a controller's programming sequence takes from an image, for the build's digest of them.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "DevContext.h"
#include "DevUtils.h"
#include "HexLoader.h"
#include "Programming.h"

// The image is read by the updater's own reader, for the device-type row and over the range the update
// uses for that controller, so the digest names exactly the bytes the update is going to program.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s main|aux IMAGE.hex BYTES.bin RANGE.cmake\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  if (kind != "main" && kind != "aux") {
    std::fprintf(stderr, "unknown controller '%s'\n", argv[1]);
    return 2;
  }
  const bool aux = kind == "aux";
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[2]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();

  quentaris::TContext ctx;
  quentaris::SelectSensorType(ctx, aux ? quentaris::AuxImageRow : quentaris::MainImageRow);
  std::size_t stored = 0;
  if (!quentaris::ReadHexText(ctx, text.str(), 0x3FFFF, 1, &stored) || stored == 0) {
    std::fprintf(stderr, "%s: the loader does not accept this image\n", argv[2]);
    return 1;
  }
  const std::optional<quentaris::TProgRange> range =
      aux ? quentaris::AuxProgramRange(ctx.CurSensorType)
          : std::optional<quentaris::TProgRange>(quentaris::MainProgramRange(ctx.CurSensorType));
  if (!range || range->First < 0 || range->Last < range->First ||
      static_cast<std::size_t>(range->Last) >= ctx.LoadBuf.size()) {
    std::fprintf(stderr, "the %s controller's device type has no programmable range\n", argv[1]);
    return 1;
  }
  std::ofstream bytes(argv[3], std::ios::binary | std::ios::trunc);
  bytes.write(reinterpret_cast<const char*>(ctx.LoadBuf.data() + range->First),
              static_cast<std::streamsize>(range->Last) - range->First + 1);
  bytes.close();
  std::ofstream cmake(argv[4], std::ios::trunc);
  cmake << "set(IMAGE_FIRST " << range->First << ")\nset(IMAGE_LAST " << range->Last << ")\n";
  cmake.close();
  if (!bytes || !cmake) {
    std::fprintf(stderr, "cannot write %s or %s\n", argv[3], argv[4]);
    return 1;
  }
  return 0;
}
