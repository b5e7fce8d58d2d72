// quentaris-cli history: the recorded attempts, oldest first, as text, one JSON document or JSON lines.
#include <functional>

#include "Commands.h"
#include "HistoryStore.h"
#include "OutputJson.h"
#include "OutputQueue.h"
#include "OutputText.h"

namespace quentaris::cli {

namespace {

// The output waits for its reader beyond this much text: a history of any length is written as it is read,
// never gathered in memory.
constexpr std::size_t kQueuedBytes = std::size_t{1} << 20;

// Writes each attempt (the newest limit of them, all for 0) with write as it is read, the first at once,
// keeping pace with the output's reader; a reader gone for good ends the writing early. False when the store
// could not be read (error set).
bool Stream(THistoryStore& store, std::size_t limit, TCliEnv& env,
            const std::function<void(const THistoryEntry&)>& write, std::string& error) {
  bool first = true;
  return store.ForEach(
      limit,
      [&](const THistoryEntry& e) {
        write(e);
        if (first) env.Out->flush();
        first = false;
        return env.OutQueue == nullptr || env.OutQueue->WaitBelow(kQueuedBytes);
      },
      error);
}

}  // namespace

int CmdHistory(const TCliOptions& o, TCliEnv& env) {
  const std::string& path = env.HistoryStore;
  std::string error;
  // Reading never creates a store; a history.jsonl of an earlier version is imported the first time, and the
  // lines it gained since at each later time.
  THistoryFault fault = THistoryFault::None;
  auto store = THistoryStore::Open(path, error, false, &fault);
  if (!store && !error.empty()) {
    const std::string advice = HistoryFaultAdvice(fault, NamedProgramName());
    return Fail(
        o, env,
        TFatal{ExitFailure, "cannot read the history: " + error + (advice.empty() ? "" : "; " + advice)});
  }
  const auto cannotRead = [&] {
    return Fail(o, env, TFatal{ExitFailure, "cannot read the history " + path + ": " + error});
  };
  const std::size_t limit = o.Limit > 0 ? static_cast<std::size_t>(o.Limit) : 0;
  const std::string legacy = LegacyHistoryPath(path);
  bool any = false;
  std::size_t skippedLines = 0;
  // One view of the store from here on: what other programs record meanwhile is left for the next look.
  if (store && (!store->BeginRead(error) || !store->HasAttempts(any, error) ||
                !store->ForEachSkipped(
                    [&](const THistorySkippedLine& s) {
                      // Line 0: the old file as a whole was not read (not a regular file, no rights).
                      if (s.Line == 0) {
                        *env.Err << "quentaris-cli: " << legacy << ": not imported (" << s.Why << ")\n";
                        return;
                      }
                      ++skippedLines;
                      *env.Err << "quentaris-cli: " << legacy << ":" << s.Line << ": line skipped at import ("
                               << s.Why << ")\n";
                    },
                    error))) {
    return cannotRead();
  }
  // Lines there, and none of them readable: that is not an empty history.
  const bool unreadable = !any && skippedLines > 0;
  const std::string unreadableText =
      "none of the " + std::to_string(skippedLines) + " lines of the history " + legacy + " could be read";
  if (unreadable) *env.Err << "quentaris-cli: " << unreadableText << '\n';
  if (o.JsonLines) {
    // The lines history.jsonl held, for scripts written for it; the newest limit of them when asked.
    if (store &&
        !Stream(
            *store, limit, env, [&](const THistoryEntry& e) { *env.Out << HistoryLine(e) << '\n'; }, error)) {
      return cannotRead();
    }
    env.Out->flush();
    return unreadable ? ExitFailure : ExitOk;
  }
  if (o.Json) {
    // Once the document has begun, a failure is told on standard error alone: a second document would only
    // make the first unreadable.
    const auto failedWithin = [&] {
      TCliOptions told = o;
      told.Json = false;
      return Fail(told, env, TFatal{ExitFailure, "cannot read the history " + path + ": " + error});
    };
    THistoryJsonWriter doc(*env.Out);
    if (store && !Stream(
                     *store, limit, env, [&](const THistoryEntry& e) { doc.Entry(e); }, error)) {
      return failedWithin();
    }
    doc.Path(path);
    if (store && !store->ForEachSkipped(
                     [&](const THistorySkippedLine& s) {
                       if (s.Line > 0) doc.SkippedLine(s.Line);
                     },
                     error)) {
      return failedWithin();
    }
    doc.End();
    return unreadable ? ExitFailure : ExitOk;
  }
  if (unreadable) return ExitFailure;
  if (!any) {
    *env.Out << "No update recorded yet (" << (path.empty() ? std::string("no history file") : path)
             << ").\n";
    return ExitOk;
  }
  const std::size_t width = OutWidth(env);
  if (!Stream(
          *store, limit, env, [&](const THistoryEntry& e) { WriteHistoryLine(*env.Out, e, width); }, error)) {
    return cannotRead();
  }
  return ExitOk;
}

}  // namespace quentaris::cli
