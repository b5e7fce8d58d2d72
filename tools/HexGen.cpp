// Writes a deterministic placeholder firmware image (main, aux) as Intel HEX.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "HexTools.h"

// Picks one of two built-in images by name, builds its text in memory and writes it out unchanged.
// An unknown name exits with 2 before the output file is touched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s main|aux OUTPUT.hex\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  std::string text;
  if (kind == "main") {
    text = quentaris::hextools::MakeMainImageHex();
  } else if (kind == "aux") {
    text = quentaris::hextools::MakeAuxImageHex();
  } else {
    std::fprintf(stderr, "unknown image kind '%s'\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the test below also sees late write errors.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
