// quentaris-cli info: the carried firmware, its programmed ranges and digests.
#include "Commands.h"
#include "OutputJson.h"
#include "OutputText.h"

namespace quentaris::cli {

int CmdInfo(const TCliOptions& o, TCliEnv& env) {
  const TFirmwareInfo info = CarriedFirmware();
  bool allLoaded = true;
  for (const auto& img : info.Images) allLoaded = allLoaded && img.Loaded;
  if (o.Json) {
    *env.Out << Dump(FirmwareJson(info), true) << '\n';
  } else {
    WriteFirmwareText(*env.Out, info);
  }
  if (!allLoaded) *env.Err << "quentaris-cli: a carried firmware image cannot be read\n";
  return allLoaded ? ExitOk : ExitFailure;
}

}  // namespace quentaris::cli
