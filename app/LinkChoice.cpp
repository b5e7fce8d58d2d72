// The choice of the link backend from the command line and the environment.
#include "LinkChoice.h"

#include <string_view>

#include "RealBackends.h"
#include "SimBus.h"

namespace quentaris {

namespace {

// The demo: one device of the default model, a mobile one with older firmware than the program carries.
std::shared_ptr<ILinkBackend> MakeSimulatedBus() {
  auto bus = std::make_shared<sim::SimBus>();
  bus->Plug(sim::SimModel{});
  return bus;
}

}  // namespace

std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue,
                                                std::string& error) {
  error.clear();
  if (simulateOption) return MakeSimulatedBus();
  const std::string_view value = envValue != nullptr && *envValue != '\0' ? envValue : "ftdi";
  if (value == "sim") return MakeSimulatedBus();
  if (value == "ftdi") return MakeFtdiBackend(error);
  if (value == "tty") return MakeTtyBackend(error);
  error = "unknown link \"" + std::string(value) + "\" in QUENTARIS_LINK; accepted values: ftdi, tty, sim";
  return nullptr;
}

}  // namespace quentaris
