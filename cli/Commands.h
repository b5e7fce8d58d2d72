// The commands of quentaris-cli, one file each; RunCli picks one after parsing.
#pragma once

#include <memory>
#include <vector>

#include "CliApp.h"
#include "CliCommon.h"
#include "UpdateResult.h"

namespace quentaris::cli {

int CmdList(const TCliOptions& o, TCliEnv& env);
int CmdInfo(const TCliOptions& o, TCliEnv& env);
int CmdHistory(const TCliOptions& o, TCliEnv& env);
int CmdHistoryRepair(const TCliOptions& o, TCliEnv& env);
int CmdUpdate(const TCliOptions& o, TCliEnv& env);
int CmdVerify(const TCliOptions& o, TCliEnv& env);
int CmdRead(const TCliOptions& o, TCliEnv& env);
// update --dry-run, once the update has judged its chosen devices (results) and found those it would
// program (todo): checks each of those as the update would and prints the plan.
int CmdUpdatePlan(const TCliOptions& o, TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                  const TCarried& carried, std::vector<TDeviceResult>& results,
                  const std::vector<TDeviceResult*>& todo);
int CmdStation(const TCliOptions& o, TCliEnv& env);

}  // namespace quentaris::cli
