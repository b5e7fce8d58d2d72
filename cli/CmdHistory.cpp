// quentaris-cli history: the recorded update attempts, oldest first.
#include <filesystem>
#include <fstream>

#include "Commands.h"
#include "OutputJson.h"
#include "OutputText.h"

namespace quentaris::cli {

int CmdHistory(const TCliOptions& o, TCliEnv& env) {
  const std::string path = HistoryPath();
  std::vector<THistoryEntry> entries;
  std::vector<int> skipped;
  if (!path.empty()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    std::ifstream in(path);
    if (exists && !in) return Fail(o, env, TFatal{ExitFailure, "cannot read the history " + path});
    entries = ReadHistory(in, [&](int line, const std::string& why) {
      skipped.push_back(line);
      *env.Err << "quentaris-cli: " << path << ":" << line << ": line skipped (" << why << ")\n";
    });
  }
  if (o.Limit > 0 && entries.size() > static_cast<std::size_t>(o.Limit)) {
    entries.erase(entries.begin(), entries.end() - o.Limit);
  }
  // Lines there, and none of them readable: that is not an empty history.
  const bool unreadable = entries.empty() && !skipped.empty();
  const std::string unreadableText =
      "none of the " + std::to_string(skipped.size()) + " lines of the history " + path + " could be read";
  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) list.push_back(HistoryJson(e));
    *env.Out << Dump(nlohmann::json{{"path", path}, {"entries", list}, {"skipped_lines", skipped}}, true) << '\n';
    if (unreadable) *env.Err << "quentaris-cli: " << unreadableText << '\n';
    return unreadable ? ExitFailure : ExitOk;
  }
  if (unreadable) {
    *env.Err << "quentaris-cli: " << unreadableText << '\n';
    return ExitFailure;
  }
  if (entries.empty()) {
    *env.Out << "No update recorded yet (" << (path.empty() ? std::string("no history file") : path) << ").\n";
    return ExitOk;
  }
  WriteHistoryText(*env.Out, entries, OutWidth(env));
  return ExitOk;
}

}  // namespace quentaris::cli
