// What the command-line commands share: the carried build, the link they open, failures before any device.
#include "CliCommon.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "DevUtils.h"
#include "History.h"
#include "LinkChoice.h"
#include "OutputJson.h"
#include "ProgramVersion.h"
#include "Resources.h"
#include "SimBus.h"
#include "SimSchedule.h"
#include "SimState.h"
#include "TraceBackend.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

namespace {

// Test hook, for the tests that run several of these programs at once: with QUENTARIS_SIM_QUICK=1 the
// simulated devices (--simulate, the link "sim") restart in a moment, the programming waits cost nothing and
// the watch's time runs ten times faster, so a whole update takes about a second. It never applies to a real
// link.
bool QuickSimulation() {
  const char* v = std::getenv("QUENTARIS_SIM_QUICK");
  return v != nullptr && std::string_view(v) == "1";
}

void MakeQuick(sim::SimBus& bus, TCliEnv& env) {
  for (const auto& device : bus.Devices()) {
    sim::SimModel model = device->Model();
    model.RestartTime = std::chrono::milliseconds(150);
    device->SetModel(model);
  }
  env.QuickWaits = true;
  env.SimRestart = std::chrono::milliseconds(150);
  // Each job's watch runs on a clock of its own: with one shared clock, every job's sleep moved the others'
  // time on too, and a watch saw its 12.5 s go by in a fraction of a second.
  env.NewWatchClock = [] {
    auto ahead = std::make_shared<std::atomic<int64_t>>(0);
    return TClockSleep{
        [ahead] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); },
        [ahead](std::chrono::milliseconds d) {
          const auto real = d / 10;
          std::this_thread::sleep_for(real);
          *ahead += (d - real).count();
        }};
  };
}

}  // namespace

TCarried CarriedBuild() {
  TCarried c;
  std::vector<std::u16string> strings;
  ReadBuildStrings(strings);
  if (!strings.empty()) c.IsMobile = strings[0] == u"M";
  if (strings.size() > 1) c.Version = strings[1];
  return c;
}

std::string VersionText() {
  const TCarried c = CarriedBuild();
  return std::string("quentaris-cli ") + kProgramVersion + "\ncarried firmware " + CarriedVersionText(c) +
         " for " + VariantName(c.IsMobile) + "\n";
}

std::string VersionJsonText() {
  const TCarried c = CarriedBuild();
  return Dump(nlohmann::json{{"program_version", kProgramVersion},
                             {"carried_version", CarriedVersionText(c)},
                             {"build_variant", VariantName(c.IsMobile)}},
              true) +
         "\n";
}

int Fail(const TCliOptions& o, TCliEnv& env, const TFatal& f) {
  if (o.Json) {
    nlohmann::json doc = ErrorJson(f.Code, f.Message);
    if (!f.Next.empty()) doc["error"]["next_steps"] = f.Next;
    *env.Out << Dump(doc, true) << '\n';
  }
  *env.Err << "quentaris-cli: " << f.Message << (f.Next.empty() ? "\n" : ". Next steps:\n");
  for (const std::string& step : f.Next) *env.Err << "  - " << step << '\n';
  return f.Code;
}

bool SimulatedLink(const TCliOptions& o, const TCliEnv& env) {
  if (o.Simulate > 0) return true;
  const std::string value = !o.Link.empty() ? o.Link : (env.LinkEnv != nullptr ? env.LinkEnv : "");
  return value == "sim";
}

void KeepSimulationApart(const TCliOptions& o, TCliEnv& env) {
  const bool simulated = SimulatedLink(o, env);
  // The store that goes with the other kind of devices is the default one set before; a store of the caller's
  // own stays.
  if (env.HistoryStore.empty() || env.HistoryStore == HistoryPath(env.Simulated)) {
    env.HistoryStore = HistoryPath(simulated);
  }
  env.Simulated = simulated;
  // The command a message asks for must reach the same devices: --link sim from the options is repeated in
  // it (QUENTARIS_LINK stays set where the user is).
  std::string program = "quentaris-cli";
  if (o.Simulate > 0) {
    program += " --simulate" + (o.Simulate > 1 ? "=" + std::to_string(o.Simulate) : std::string());
  } else if (o.Link == "sim") {
    program += " --link sim";
  }
  SetNamedProgram(program);
}

std::shared_ptr<ILinkBackend> MakeBackend(const TCliOptions& o, TCliEnv& env, TFatal& fatal,
                                          std::shared_ptr<sim::SimBus>* simulated) {
  std::shared_ptr<ILinkBackend> backend = env.Backend;
  if (!backend && o.Simulate > 0) {
    // A schedule plugs every simulated device itself; otherwise the devices are those the last simulated run
    // left (without a folder for them, new ones).
    const std::string folder = o.SchedulePath.empty() ? SimulatedFolder() : std::string();
    std::shared_ptr<sim::SimBus> bus;
    if (folder.empty()) {
      bus = MakeSimulatedBus(o.SchedulePath.empty() ? o.Simulate : 0);
    } else {
      bus = std::make_shared<sim::SimBus>(sim::SimPacing{.RealTime = false});
      auto store = std::make_shared<TSimStore>();
      std::string error;
      if (!store->Open(folder, error) || !store->Load(o.Simulate, o.SimReset, bus, error)) {
        fatal = TFatal{ExitFailure, error};
        return nullptr;
      }
      env.SimStore = store;
    }
    if (QuickSimulation()) MakeQuick(*bus, env);
    for (const std::string& text : o.SimDevices) {
      TSimDeviceSetting wanted;
      std::string error;
      ParseSimDeviceSetting(text, wanted, error);  // checked with the options
      const auto devices = bus->Devices();
      for (std::size_t i = 0; i < devices.size(); ++i) {
        if (wanted.Device != 0 && static_cast<std::size_t>(wanted.Device) != i + 1) continue;
        sim::SimModel model = devices[i]->Model();
        sim::SimFaults faults = devices[i]->Faults();
        ApplyDeviceProperties(wanted.Properties, model, faults);
        devices[i]->SetModel(model);
        devices[i]->SetFaults(faults);
      }
    }
    backend = bus;
  }
  if (simulated != nullptr) *simulated = std::dynamic_pointer_cast<sim::SimBus>(backend);
  if (!backend) {
    const std::string value = !o.Link.empty() ? o.Link : (env.LinkEnv != nullptr ? env.LinkEnv : "");
    std::string error;
    LinkChoiceFailure failure = LinkChoiceFailure::None;
    backend = ChooseLinkBackend(false, value.empty() ? nullptr : value.c_str(), error, failure);
    if (!backend) {
      fatal = TFatal{failure == LinkChoiceFailure::UnknownValue ? ExitUsage : ExitFailure, error};
      return nullptr;
    }
    // The link "sim" is a simulated bus too: the quick test mode applies to it as to --simulate.
    if (const auto bus = std::dynamic_pointer_cast<sim::SimBus>(backend); bus && QuickSimulation()) {
      MakeQuick(*bus, env);
    }
  }
  if (!o.TracePath.empty()) {
    auto sink = std::make_shared<TTraceSink>();
    sink->OnFailure = [err = env.Err, path = o.TracePath](const std::string& why) {
      *err << "quentaris-cli: warning: trace " + path + " not written from here on: " + why + "\n" << std::flush;
    };
    std::string error;
    if (!sink->Open(o.TracePath, error)) {
      fatal = TFatal{ExitFailure, error};
      return nullptr;
    }
    backend = std::make_shared<TTraceBackend>(backend, sink);
  }
  return backend;
}

bool ListNow(const std::shared_ptr<ILinkBackend>& backend, std::vector<TListedDevice>& devices,
             std::vector<TListedDevice>& noAccess, TFatal& fatal) {
  TContext ctx;
  PrepareContext(ctx, backend);
  const bool ok = ListDevices(ctx, devices, noAccess);
  ctx.Link.UsbClose(false);
  if (!ok) fatal = TFatal{ExitFailure, "the driver could not list the USB devices"};
  return ok;
}

TBoardOptions BoardOptions(const TCliOptions& o, const TCliEnv& env) {
  TBoardOptions b;
  // Events written to the same terminal would scroll the live block: plain lines there instead.
  b.Caps.Live = env.ErrIsTerminal && env.ErrLive && !(o.Events && env.OutSameTerminal);
  b.Caps.Color = b.Caps.Live && env.Color;
  b.Caps.Unicode = env.Unicode;
  b.Quiet = o.Quiet;
  b.Verbose = o.Verbose;
  b.Size = env.ErrSize;
  return b;
}

std::size_t OutWidth(const TCliEnv& env) {
  if (!env.OutSize) return 0;
  const int columns = env.OutSize().Columns;
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

std::map<std::string, int> OutcomeCounts() {
  return {{"updated", 0}, {"up-to-date", 0}, {"skipped", 0},
          {"refused", 0}, {"failed", 0},     {"interrupted", 0}};
}

}  // namespace quentaris::cli
