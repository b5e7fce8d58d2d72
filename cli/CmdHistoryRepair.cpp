// quentaris-cli history --repair: a damaged history store set aside, and a sound one with what it still held.
#include "Commands.h"
#include "HistoryStore.h"
#include "OutputJson.h"

namespace quentaris::cli {

// Leaves the repair itself to RepairHistory and turns its report into a JSON document or a few
// sentences. A repair that fails ends through Fail before any of that is written.
int CmdHistoryRepair(const TCliOptions& o, TCliEnv& env) {
  const std::string& path = env.HistoryStore;
  THistoryRepair report;
  std::string error;
  if (!RepairHistory(path, report, error)) return Fail(o, env, TFatal{ExitFailure, "history --repair: " + error});
  // Worded once, so that the JSON field "next" and the last sentence of the text give the same
  // advice.
  const std::string settle = "devices with no update or verify since are unknown until one of those settles them (`" +
                             NamedProgramName() + " verify --all`)";
  if (o.Json) {
    *env.Out << Dump(nlohmann::json{{"path", path},
                                    {"set_aside", report.SetAside},
                                    {"kept", report.Kept},
                                    {"incomplete", report.Incomplete},
                                    {"next", settle}},
                     true)
             << '\n';
    // Records that could not be read do not change the exit code; a script has to look at
    // "incomplete" to learn of them.
    return ExitOk;
  }
  *env.Out << "The damaged history store was moved to " << report.SetAside << ".\n"
           << "A new store at " << path << " holds the " << report.Kept
           << (report.Kept == 1 ? " attempt" : " attempts") << " that could still be read"
           << (report.Incomplete ? " (some records could not be read)" : "") << ".\n"
           << "Its records may be incomplete: " << settle << ".\n";
  return ExitOk;
}

}  // namespace quentaris::cli
