// The command-line updater: options, the commands (list, info, update, verify, read, history), exit codes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Terminal.h"
#include "UpdateSequence.h"
#include "UsbLink.h"
#include "VerifySequence.h"
#include "WorkerThread.h"

namespace quentaris::cli {

class TSimStore;

// Exit codes; docs/cli.md lists them for users.
enum TExitCode : int {
  ExitOk = 0,
  ExitFailure = 1,         // link could not start, firmware image unusable, history unreadable
  ExitUsage = 2,           // wrong command line
  ExitNoDevice = 3,        // no device, unknown or ambiguous choice, device changed under the update
  ExitRefused = 4,         // other variant, same or newer firmware without --force, not confirmed
  ExitIdentify = 5,        // identification failed
  ExitLowBattery = 6,      // battery too low
  ExitMainProgram = 7,     // programming the main controller failed
  ExitMainVerify = 8,      // verification of the main controller failed
  ExitNotBack = 9,         // device did not come back after restarting
  ExitAuxProgram = 10,     // programming the auxiliary controller failed
  ExitAuxVerify = 11,      // verification of the auxiliary controller failed
  ExitInterrupted = 12,    // stopped by the user (Ctrl-C twice) or by SIGTERM
  ExitVersionAfter = 13,   // after its last restart the device reports another version than the carried one
  ExitDiffers = 14,        // verify: a controller differs from the carried image
  ExitReadFailed = 15,     // verify, read: reading a controller back failed
  ExitReport = 16,         // station: the session report could not be written (rows are missing from it)
};

// The exit code for the step an update stopped at.
int ExitCodeFor(TUpdateStep step);
// The exit code of a verify or read run on one device.
int ExitCodeFor(const TReadOutcome& outcome);

enum class TCommand { None, List, Info, Update, History, Verify, Read, Station };

struct TCliOptions {
  TCommand Command = TCommand::None;
  bool Json = false;
  std::string Link;        // empty: QUENTARIS_LINK, else ftdi
  int Simulate = 0;        // > 0: that many simulated devices
  bool SimReset = false;   // the simulated devices start afresh
  std::vector<std::string> SimDevices;  // "[N:]key=value,..." properties of simulated devices
  std::string TracePath;
  bool Quiet = false;    // results only
  bool Verbose = false;  // every step too
  // update and station
  bool Events = false;  // one JSON object per line on standard output as things happen
  // update, verify, read
  std::vector<std::string> Serials;
  std::vector<std::string> UsbSerials;
  std::vector<std::string> Ports;  // USB port paths ("1-1.2")
  bool All = false;
  bool Force = false;
  bool Yes = false;
  int Jobs = 1;
  bool DryRun = false;  // update
  std::string OutDir;   // read
  // history
  int Limit = 0;  // 0: all
  bool JsonLines = false;  // --jsonl: the attempts as JSON lines
  bool Repair = false;     // --repair: set a damaged store aside and start a sound one
  // station
  std::string ReportPath;
  bool Append = false;  // continue the report when it exists
  std::string SchedulePath;  // plug and unplug times of simulated devices
  std::string ConfigPath;    // station-NAME.conf: values for the options not given
  std::string MetricsPath;   // Prometheus text format, for node_exporter's textfile collector
  std::string EventsPath;    // the --events lines go to this file (appended) instead of standard output
  std::string Instance;      // the station's name in its metrics
  // The long names of the options given on the command line ("--jobs"): they win over a configuration file.
  std::vector<std::string> Given;
};

// Parses the arguments (without the program name). False when the program ends here: help or version
// printed to out (exitCode 0), or a usage error written to err (exitCode 2).
bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& options, std::ostream& out,
                       std::ostream& err, int& exitCode);

class TOutputQueue;

// Where the program meets its surroundings; tests fill it with string streams and a simulated bus.
struct TCliEnv {
  std::ostream* Out = nullptr;
  // The queue behind Out when it has one (the program's standard output): events put there may be dropped
  // when its reader falls behind. Null: Out is written directly.
  TOutputQueue* OutQueue = nullptr;
  std::ostream* Err = nullptr;
  std::istream* In = nullptr;
  bool InIsTerminal = false;
  bool ErrIsTerminal = false;
  bool ErrLive = false;  // standard error may redraw lines in place (a terminal that is not "dumb")
  // Standard output is the very terminal standard error is: lines written there (events) would scroll a live
  // block and leave copies of it.
  bool OutSameTerminal = false;
  bool Color = false;    // off when NO_COLOR is set or standard error cannot redraw
  bool Unicode = false;  // the locale writes UTF-8
  // The size of the terminal on standard error, asked at every redraw (tests give their own).
  std::function<TTerminalSize()> ErrSize;
  // The same for standard output; zeros when it is no terminal (a pipe or a file gets full lines).
  std::function<TTerminalSize()> OutSize;
  const char* LinkEnv = nullptr;  // QUENTARIS_LINK
  // A backend to use instead of choosing one (tests).
  std::shared_ptr<ILinkBackend> Backend;
  // Ctrl-C presses, termination requests (SIGTERM) and hang-ups (SIGHUP), counted by the program's signal
  // handler; Programming is set while devices are being programmed (the handler lets these signals end the
  // program at once otherwise).
  std::atomic<int>* Interrupts = nullptr;
  std::atomic<int>* Terminations = nullptr;
  std::atomic<int>* Hangups = nullptr;
  std::atomic<bool>* Programming = nullptr;
  // Tests: the watch's clock, and programming waits that cost nothing. NewWatchClock, when set, gives each job
  // a clock of its own instead (one job's waits must not move another's time).
  TClockSleep WatchClock;
  std::function<TClockSleep()> NewWatchClock;
  // Tests: how long simulated devices plugged later take to restart (0: the demo's).
  std::chrono::milliseconds SimRestart{0};
  bool QuickWaits = false;
  // Tests: the station's clock (passes, schedule, identification retries), and passes that wait for the
  // running jobs, so a schedule meets the same states in every run.
  TClockSleep StationClock;
  bool StationLockstep = false;
  // The history store the commands read and write: the real one, or for simulated devices the simulated one
  // (set from the options when empty).
  std::string HistoryStore;
  // The devices are simulated ones (set from the options): their journal records are marked as such.
  bool Simulated = false;
  // Tests: where journal records go instead of the journal (from a thread of the journal's own).
  std::function<bool(const std::vector<std::string>& fields, std::string& error)> JournalSend;
  // The simulated devices of this run, written back when the command ends (--simulate).
  std::shared_ptr<TSimStore> SimStore;
};

int RunCli(const std::vector<std::string>& args, TCliEnv& env);

}  // namespace quentaris::cli
