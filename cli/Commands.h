// The commands of quentaris-cli, one file each; RunCli picks one after parsing.
#pragma once

#include "CliApp.h"

namespace quentaris::cli {

int CmdList(const TCliOptions& o, TCliEnv& env);
int CmdInfo(const TCliOptions& o, TCliEnv& env);
int CmdHistory(const TCliOptions& o, TCliEnv& env);
int CmdUpdate(const TCliOptions& o, TCliEnv& env);

}  // namespace quentaris::cli
