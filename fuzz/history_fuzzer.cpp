// Fuzz harness for the update history reader: any file reads without harm, and what it reads writes back the same.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzInput.h"
#include "History.h"

using quentaris::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  int skipped = 0;
  const auto entries = quentaris::ReadHistory(in, [&](int line, const std::string& why) {
    Expect(line >= 1, "skipped line number below 1");
    Expect(!why.empty(), "skipped line without a reason");
    ++skipped;
  });
  for (const auto& e : entries) {
    // A record read back is written as a line that reads back as the same record.
    const std::string line = quentaris::HistoryLine(e);
    quentaris::THistoryEntry again;
    std::string error;
    Expect(quentaris::ParseHistoryLine(line, again, error), "a written line does not read back");
    Expect(quentaris::HistoryLine(again) == line, "a record changes on its way through a line");
  }
  return 0;
}
