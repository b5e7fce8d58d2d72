// quentaris-cli history: the recorded attempts, oldest first, as text, one JSON document or JSON lines.
#include "Commands.h"
#include "HistoryStore.h"
#include "OutputJson.h"
#include "OutputText.h"

namespace quentaris::cli {

int CmdHistory(const TCliOptions& o, TCliEnv& env) {
  const std::string& path = env.HistoryStore;
  std::string error;
  // Reading never creates a store; a history.jsonl of an earlier version is imported the first time.
  THistoryFault fault = THistoryFault::None;
  auto store = THistoryStore::Open(path, error, false, &fault);
  if (!store && !error.empty()) {
    const std::string advice = HistoryFaultAdvice(fault, NamedProgramName());
    return Fail(o, env, TFatal{ExitFailure, "cannot read the history: " + error + (advice.empty() ? "" : "; " + advice)});
  }
  std::vector<THistoryEntry> entries;
  std::vector<THistorySkippedLine> skipped;
  const std::size_t limit = o.Limit > 0 ? static_cast<std::size_t>(o.Limit) : 0;
  std::int64_t count = 0;
  if (store) {
    count = store->Count(error);
    if (count < 0 || !store->ImportSkipped(skipped, error) ||
        (!o.JsonLines && !store->Read(entries, error, limit))) {
      return Fail(o, env, TFatal{ExitFailure, "cannot read the history " + path + ": " + error});
    }
  }
  const std::string legacy = LegacyHistoryPath(path);
  std::size_t skippedLines = 0;
  for (const auto& s : skipped) {
    // Line 0: the old file as a whole was not read (not a regular file, no rights).
    if (s.Line == 0) {
      *env.Err << "quentaris-cli: " << legacy << ": not imported (" << s.Why << ")\n";
      continue;
    }
    ++skippedLines;
    *env.Err << "quentaris-cli: " << legacy << ":" << s.Line << ": line skipped at import (" << s.Why << ")\n";
  }
  // Lines there, and none of them readable: that is not an empty history.
  const bool unreadable = count == 0 && skippedLines > 0;
  const std::string unreadableText =
      "none of the " + std::to_string(skippedLines) + " lines of the history " + legacy + " could be read";
  if (unreadable) *env.Err << "quentaris-cli: " << unreadableText << '\n';
  if (o.JsonLines) {
    // The lines history.jsonl held, for scripts written for it; the newest limit of them when asked.
    if (store && limit > 0) {
      if (!store->Read(entries, error, limit)) return Fail(o, env, TFatal{ExitFailure, error});
      for (const auto& e : entries) *env.Out << HistoryLine(e) << '\n';
    } else if (store && !store->ForEach([&](const THistoryEntry& e) { *env.Out << HistoryLine(e) << '\n'; }, error)) {
      return Fail(o, env, TFatal{ExitFailure, "cannot read the history " + path + ": " + error});
    }
    env.Out->flush();
    return unreadable ? ExitFailure : ExitOk;
  }
  if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) list.push_back(HistoryJson(e));
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& s : skipped) {
      if (s.Line > 0) lines.push_back(s.Line);
    }
    *env.Out << Dump(nlohmann::json{{"path", path}, {"entries", list}, {"skipped_lines", lines}}, true) << '\n';
    return unreadable ? ExitFailure : ExitOk;
  }
  if (unreadable) return ExitFailure;
  if (entries.empty()) {
    *env.Out << "No update recorded yet (" << (path.empty() ? std::string("no history file") : path) << ").\n";
    return ExitOk;
  }
  WriteHistoryText(*env.Out, entries, OutWidth(env));
  return ExitOk;
}

}  // namespace quentaris::cli
