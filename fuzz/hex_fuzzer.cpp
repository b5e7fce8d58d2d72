// Fuzz harness for the Intel HEX reader: arbitrary file text, plain and segment-filtered reading, every mode
// and several address limits, the parameter-file question answered Yes or Cancel, in memory and as a stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "DevUtils.h"
#include "FuzzInput.h"
#include "HexLoader.h"
#include "UiHost.h"

namespace {

using namespace quentaris;
using fuzz::Expect;

constexpr int32_t RowPlain = 9;      // bit 14 of the type's flags clear
constexpr int32_t RowFiltered = 18;  // bit 14 set
// The program's limit, the auxiliary image's span, small ones, and one past the buffer's end.
constexpr uint32_t Limits[] = {0x3FFFF, 0xFFFF, 0xFFA9, 0x1FF, 0, 0xFFFFFFFFu, 0x40000, 0x2FFFF};

struct Reader {
  Reader() {
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
  }
  TContext Ctx;
  HeadlessUi Ui;
};

// Whether some line holds "[": the reader asks at the first one it meets. A line's text ends at its first
// carriage return, so a "[" between that and the line feed does not count.
bool HasBracketLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.substr(0, line.find('\r')).find('[') != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Two readers, so the in-memory and the stream reading can be compared byte for byte.
  static Reader memory;
  static Reader stream;

  fuzz::FuzzInput in(data, size);
  const uint8_t cfg = in.Byte();
  const int32_t row = (cfg & 0x01) != 0 ? RowFiltered : RowPlain;
  const bool answerYes = (cfg & 0x02) != 0;
  const auto mode = static_cast<uint8_t>((cfg >> 2) & 0x07);
  const uint32_t limit = Limits[(cfg >> 5) & 0x07];
  const std::string_view text = in.Rest();

  for (Reader* r : {&memory, &stream}) {
    SelectSensorType(r->Ctx, row);
    r->Ui.AnswerYes = answerYes;
    r->Ui.Questions = 0;
  }
  const bool okMemory = ReadHexText(memory.Ctx, text, limit, mode);
  std::istringstream file{std::string(text)};
  const bool okStream = ReadHexRecords(stream.Ctx, file, limit, mode);

  Expect(okMemory == okStream, "stream and in-memory reading agree on the result");
  Expect(memory.Ui.Questions == stream.Ui.Questions, "both readings ask alike");
  Expect(memory.Ctx.LoadBuf == stream.Ctx.LoadBuf, "both readings load the same bytes");

  const int questions = memory.Ui.Questions;
  Expect(questions <= 1, "the parameter-file question comes once at most");
  Expect(!(questions == 1 && !answerYes && okMemory), "Cancel ends the reading with false");
  const bool bracket = HasBracketLine(text);
  Expect(questions == 0 || bracket, "a question only for a line with [");
  Expect(!(bracket && okMemory && questions == 0), "a completed reading asked about its [ line");

  // Nothing lands above the limit, whatever the records claim.
  static const std::vector<uint8_t> erased(memory.Ctx.LoadBuf.size(), 0xFF);
  const auto& buf = memory.Ctx.LoadBuf;
  const std::size_t above = std::min<std::size_t>(limit, buf.size() - 1) + 1;
  Expect(std::memcmp(buf.data() + above, erased.data(), buf.size() - above) == 0,
         "no byte stored above the address limit");
  return 0;
}
