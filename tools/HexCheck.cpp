// Refuses a firmware image with malformed records or wrong checksums; on success touches a stamp file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "HexTools.h"

// Reads a whole image, has ValidateHexText judge it against the address limit and reports through
// the exit code: 0 accepted, 1 refused or a file error, 2 wrong arguments. The stamp comes last,
// so a refused image leaves an existing stamp untouched.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s IMAGE.hex ADDR_LIMIT [STAMP]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // Base 0 lets the limit be given as decimal or with a 0x prefix.
  const auto limit = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  std::string error;
  if (!quentaris::hextools::ValidateHexText(buf.str(), limit, error)) {
    std::fprintf(stderr, "%s: refused: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (argc == 4) {
    std::ofstream stamp(argv[3], std::ios::trunc);
    stamp << "ok\n";
    if (!stamp) return 1;
  }
  return 0;
}
