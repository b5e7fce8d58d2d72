// What each exit code means, in one table that --help, the man page and the guide are made from.
#pragma once

#include <span>

namespace quentaris::cli {

struct TExitCodeText {
  int Code;
  // A few words for --help.
  const char* Short;
  // The full meaning, as the man page and the guide give it; `word` marks a command or option name.
  const char* Text;
};

// Every exit code the program may end with, in ascending order without gaps.
std::span<const TExitCodeText> ExitCodeTexts();

}  // namespace quentaris::cli
