// The choice of the link backend from the command line and the environment.
#include "LinkChoice.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "RealBackends.h"
#include "SimBus.h"

namespace quentaris {

// The demo: mobile devices with older firmware (V02.80) than the program carries; once updated they report
// the carried V02.81. Replies come without line pacing and the restart is short, so a full update takes
// little more than the waits the update itself prescribes.
std::shared_ptr<sim::SimBus> MakeSimulatedBus(int devices) {
  auto bus = std::make_shared<sim::SimBus>(sim::SimPacing{.RealTime = false});
  for (int i = 1; i <= devices; ++i) {
    sim::SimModel model;
    char usb[16];
    std::snprintf(usb, sizeof usb, "QT%06d", i);
    model.UsbSerial = usb;
    model.SerialNo = 100000 + i;
    model.SwVer = 0x01C0;
    model.SwVerAfterUpdate = 0x01C1;
    model.RestartTime = std::chrono::seconds(2);
    bus->Plug(model);
  }
  return bus;
}

std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue, std::string& error,
                                                LinkChoiceFailure& failure) {
  error.clear();
  failure = LinkChoiceFailure::None;
  if (simulateOption) return MakeSimulatedBus(1);
  const std::string_view value = envValue != nullptr && *envValue != '\0' ? envValue : "ftdi";
  if (value == "sim") return MakeSimulatedBus(1);
  std::shared_ptr<ILinkBackend> backend;
  if (value == "ftdi") {
    backend = MakeFtdiBackend(error);
  } else if (value == "tty") {
    backend = MakeTtyBackend(error);
  } else {
    error = "unknown link \"" + std::string(value) + "\" in QUENTARIS_LINK; accepted values: ftdi, tty, sim";
    failure = LinkChoiceFailure::UnknownValue;
    return nullptr;
  }
  if (!backend) failure = LinkChoiceFailure::Unavailable;
  return backend;
}

std::shared_ptr<ILinkBackend> ChooseLinkBackend(bool simulateOption, const char* envValue,
                                                std::string& error) {
  LinkChoiceFailure failure = LinkChoiceFailure::None;
  return ChooseLinkBackend(simulateOption, envValue, error, failure);
}

}  // namespace quentaris
