// What to do next when no QUENTARIS device was found: each step a command that works as written.
#include "NoDevice.h"

#include "ScanPublication.h"
#include "UpdateSequence.h"

namespace quentaris::cli {

namespace {

// The link the options and the environment choose, as the user would name it again.
std::string LinkInUse(const TCliOptions& o, const TCliEnv& env) {
  // The order is the precedence: with Simulate 2 and Link "tty" the answer is "sim". A variable
  // that is set but empty counts as not set and falls through to "ftdi".
  if (o.Simulate > 0) return "sim";
  if (!o.Link.empty()) return o.Link;
  if (env.LinkEnv != nullptr && *env.LinkEnv != '\0') return env.LinkEnv;
  return "ftdi";
}

}  // namespace

std::string ShellWord(const std::string& word) {
  // An empty word is not plain: left bare it would vanish from the command line, so it comes out
  // as ''.
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789_-./=:@%+,") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TBusSeen LookAtBus(const std::shared_ptr<ILinkBackend>& backend) {
  TBusSeen seen;
  TContext ctx;
  PrepareContext(ctx, backend);
  std::vector<TLinkEntry> entries;
  try {
    // A failed snapshot counts as an empty bus, so a half-filled list is not counted.
    if (ctx.Link.UsbSnapshot(entries) != FT_OK) entries.clear();
  } catch (...) {
    // An exception ends here too: the look only adds a hint, and the failure to report stays that
    // no device was found.
    entries.clear();
  }
  ctx.Link.UsbClose(false);
  for (const TLinkEntry& e : entries) {
    // Access is tested first, so a device that cannot be opened is counted once, under NoAccess,
    // and not among the others.
    if (MayBeQuentarisWithoutAccess(e)) {
      ++seen.NoAccess;
    } else if (!IsQuentarisDescription(e.Description)) {
      // The comparison sees the count before the increment, so the first description is kept and
      // later ones do not replace it.
      if (seen.Others++ == 0) seen.OtherExample = e.Description;
    }
  }
  return seen;
}

std::vector<std::string> NoDeviceSteps(const TCliOptions& o, const TCliEnv& env, const TBusSeen& seen,
                                       const std::string& command) {
  const std::string link = LinkInUse(o, env);
  // The options that chose the link go into the command to run again, so that it looks where this one did.
  std::string again = "quentaris-cli";
  // Tested in the order of LinkInUse. A link taken from the environment is not spelled out, since
  // the same environment chooses it again.
  if (o.Simulate > 0) {
    again += " --simulate=" + std::to_string(o.Simulate);
  } else if (!o.Link.empty()) {
    again += " --link " + o.Link;
  }
  std::vector<std::string> steps;
  steps.push_back("Check that the device is connected with a USB data cable (not a charging-only one) and "
                  "switched on, then run `" + again + " list` again.");
  if (seen.Others > 0 || seen.NoAccess > 0) {
    // Others 2 with example "X" and NoAccess 1 reads: 2 USB serial devices of other makers ("X")
    // and 1 device this user may not open.
    std::string what = seen.Others > 0 ? std::to_string(seen.Others) + " USB serial device" +
                                             (seen.Others == 1 ? "" : "s") + " of other makers" +
                                             (seen.OtherExample.empty() ? "" : " (\"" + seen.OtherExample + "\")")
                                       : std::string();
    if (seen.NoAccess > 0) {
      what += (what.empty() ? "" : " and ") + std::to_string(seen.NoAccess) + " device" +
              (seen.NoAccess == 1 ? "" : "s") + " this user may not open";
    }
    steps.push_back("The link sees " + what + ": a QUENTARIS device whose description cannot be read looks "
                    "like one; " + kNoAccessFix + ".");
  }
  if (link != "tty" && link != "sim") {
    steps.push_back("A device the kernel's serial driver holds (/dev/ttyUSB*) is reached over the tty link: "
                    "`quentaris-cli --link tty " + command + "`.");
  }
  if (link != "sim") {
    steps.push_back("To try the tool without a device: `quentaris-cli --simulate " + command + "`.");
  }
  return steps;
}

TFatal NoDeviceFailure(const TCliOptions& o, const TCliEnv& env, const std::shared_ptr<ILinkBackend>& backend,
                       const std::string& command) {
  TFatal f{ExitNoDevice, "no QUENTARIS device found"};
  f.Next = NoDeviceSteps(o, env, LookAtBus(backend), command);
  return f;
}

}  // namespace quentaris::cli
