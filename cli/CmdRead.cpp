// quentaris-cli read: read each chosen device's two controllers back into Intel HEX files and a description.
#include <filesystem>
#include <memory>
#include <set>

#include "Commands.h"
#include "DeviceChoice.h"
#include "NoDevice.h"
#include "OutputJson.h"
#include "OutputText.h"
#include "ReadBackFiles.h"
#include "ReadJobs.h"

namespace quentaris::cli {

namespace {

// A device serial number as part of a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string FileStem(const TListedDevice& d) {
  std::string stem = d.Data.SNS;
  // Different serial numbers can end up with one stem: "AB/1" and "AB_1" both give "AB_1". CmdRead
  // therefore compares stems when it looks for clashes.
  for (char& c : stem) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                       c == '-' || c == '_';
    if (!plain) c = '_';
  }
  // An empty stem would leave names such as "-main.hex", and a leading dot would hide the files:
  // ".5" becomes "device-.5".
  if (stem.empty() || stem[0] == '.') stem.insert(0, "device-");
  return stem;
}

// Names without the folder. The check before reading and the writing after it both take them from
// NamesFor, so they cannot disagree.
struct TNames {
  std::string MainHex;
  std::string AuxHex;
  std::string Info;
};

TNames NamesFor(const TListedDevice& d) {
  const std::string stem = FileStem(d);
  return TNames{stem + "-main.hex", stem + "-aux.hex", stem + ".json"};
}

// Writes the three files whole, or none of them.
void WriteFiles(TReadJobResult& r, const std::filesystem::path& dir, const TCarried& carried, bool force) {
  // A failed read keeps the outcome it already has and writes nothing.
  if (!r.Read.Steps.Ok) return;
  const TNames names = NamesFor(r.Device);
  const TControllerReadout& main = r.Read.Main;
  const TControllerReadout& aux = r.Read.Aux;
  // All three contents are complete before anything is written. The main image's addresses are
  // shifted by kMainHexBase, while the aux image starts at its own First. The description names
  // the HEX files without their folder, so the three can be moved together.
  const std::vector<TFileToWrite> files{
      {(dir / names.MainHex).string(), IntelHexText(main.Bytes, kMainHexBase + static_cast<uint32_t>(main.First))},
      {(dir / names.AuxHex).string(), IntelHexText(aux.Bytes, static_cast<uint32_t>(aux.First))},
      {(dir / names.Info).string(), Dump(ReadInfoJson(r, carried, names.MainHex, names.AuxHex), true) + "\n"}};
  std::string error;
  if (!WriteFilesWhole(files, force, error)) {
    // The read's success is overwritten, so that the command's exit code and output count this
    // device as failed.
    r.Outcome = "failed";
    r.Exit = ExitFailure;
    r.Message = "read, but the files could not be written: " + error + "; no file was left";
    return;
  }
  for (const auto& f : files) r.Files.push_back(f.Path);
}

}  // namespace

// Chooses the devices, refuses those that may not be read or whose files would clash, then runs
// the rest through RunReadJobs, which gets WriteFiles as a callback. Refused devices stay in
// results, so the output and the exit code cover each chosen device.
int CmdRead(const TCliOptions& o, TCliEnv& env) {
  const std::filesystem::path dir(o.OutDir);
  std::error_code ec;
  TFatal fatal{};
  auto backend = MakeBackend(o, env, fatal);
  if (!backend) return Fail(o, env, fatal);
  const TCarried carried = CarriedBuild();

  std::vector<TListedDevice> listed;
  if (!ListForReading(backend, listed, fatal)) return Fail(o, env, fatal);
  std::vector<TListedDevice> chosen;
  if (!ChooseDevices(o, listed, chosen, fatal)) {
    // With nothing listed, the choice's own failure is replaced by advice on finding a device,
    // which repeats the command with its folder quoted for the shell.
    if (listed.empty()) fatal = NoDeviceFailure(o, env, backend, "read --out " + ShellWord(o.OutDir));
    return Fail(o, env, fatal);
  }

  // The folder only once there is something to write into it: a run that finds no device leaves no trace.
  std::filesystem::create_directories(dir, ec);
  // This test decides, not the error code of the creation: a folder that was already there is
  // fine, a plain file of that name is not.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail(o, env, TFatal{ExitFailure, "cannot use the folder " + o.OutDir});
  }
  std::vector<TReadJobResult> results(chosen.size());
  std::vector<TReadJobResult*> todo;
  std::set<std::string> stems;
  TProgressBoard board(*env.Err, BoardOptions(o, env));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    TReadJobResult& r = results[i];
    r.Device = chosen[i];
    if (MayRead(o, carried, r, false)) {
      // Refused before the device is touched: files that would be replaced, or a name another chosen device
      // writes too.
      const TNames names = NamesFor(r.Device);
      std::string exists;
      for (const std::string* name : {&names.MainHex, &names.AuxHex, &names.Info}) {
        // symlink_status looks at the link itself, so a link whose target is gone also counts as
        // an existing file.
        if (exists.empty() && !o.Force && std::filesystem::exists(std::filesystem::symlink_status(dir / *name, ec))) {
          exists = *name;
        }
      }
      if (!exists.empty()) {
        r.Outcome = "refused";
        r.Exit = ExitRefused;
        r.Message = exists + " exists in " + o.OutDir + "; use --force to replace it";
      } else if (!stems.insert(FileStem(r.Device)).second) {
        // The first device to claim a stem keeps it, and later ones are refused even with --force,
        // since they would overwrite files of this same run.
        r.Outcome = "refused";
        r.Exit = ExitRefused;
        r.Message = "another chosen device has the same serial number; choose them one at a time";
      } else {
        todo.push_back(&r);
        continue;
      }
    }
    board.Message(DeviceName(r.Device) + ": " + r.Outcome + " - " + r.Message);
  }
  std::unique_ptr<TEventWriter> events;
  if (o.Events) {
    events = std::make_unique<TEventWriter>(*env.Out, env.OutQueue);
    // Refused devices never reach RunReadJobs, so their events are written here, before the jobs
    // start.
    WriteRefusedReadEvents(*events, results, todo, carried, false);
  }
  RunReadJobs(
      o, env, backend, carried, false, todo, board, [&](TReadJobResult& r) { WriteFiles(r, dir, carried, o.Force); },
      events.get());

  // Taken only after the jobs have run, because WriteFiles can still turn a good read into a
  // failure.
  const int exit = CommandExitCode(results);
  if (events) {
    WriteReadSummary(*events, results, exit);
  } else if (o.Json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(ReadResultJson(r, carried, false));
    *env.Out << Dump(nlohmann::json{{"folder", o.OutDir}, {"devices", list}, {"exit_code", exit}}, true) << '\n';
  } else {
    WriteReadResultsText(*env.Out, results);
  }
  return exit;
}

}  // namespace quentaris::cli
