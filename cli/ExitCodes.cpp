// The exit codes' words: --help, the man page (made at build time) and the guide's table (checked by a test).
#include "ExitCodes.h"

#include "CliApp.h"

namespace quentaris::cli {

namespace {

// A new exit code takes its row here, in order; the man page follows at the next build, and the guide's
// test names the row the guide lacks.
constexpr TExitCodeText kExitCodes[] = {
    {ExitOk, "success",
     "success: every chosen device updated, already up to date, or (with `--all`) skipped as of the other "
     "variant; for `verify` every chosen device matches, for `read` every one was read and written"},
    {ExitFailure, "other failure (link, device list, firmware image, history)",
     "other failure: the link could not start, the device list could not be read, a carried image cannot be "
     "read, the history cannot be read (history unreadable) or repaired, an update could not be put on record "
     "in the history before its first change (the device is not touched), or `read` could not write its files"},
    {ExitUsage, "usage error", "usage error"},
    {ExitNoDevice, "no device, unknown or ambiguous choice, device moved",
     "no device, an unknown or ambiguous choice (also a USB serial number two devices share), or the device at "
     "the chosen position is no longer the chosen one (device moved), or after a restart another device (serial "
     "number or variant) answered"},
    {ExitRefused, "refused (variant, version without --force, not confirmed)",
     "refused: other variant, same or newer firmware without `--force`, not confirmed, no terminal to confirm "
     "on without `--yes`, a device held in its bootloader whose USB description names no variant, a device "
     "that reports the carried version while its history cannot be read (also with `--all`), or `read` "
     "would replace files without `--force`"},
    {ExitIdentify, "identification failed, or no access",
     "identification failed, or this user may not open the device (no access)"},
    {ExitLowBattery, "battery too low", "battery too low"},
    {ExitMainProgram, "programming the main controller failed",
     "programming the main controller failed (each step's code also stands for an unexpected error at that "
     "step)"},
    {ExitMainVerify, "verification of the main controller failed", "verification of the main controller failed"},
    {ExitNotBack, "device did not come back after restarting", "the device did not come back after restarting"},
    {ExitAuxProgram, "programming the auxiliary controller failed",
     "programming the auxiliary controller failed (including no answer from it)"},
    {ExitAuxVerify, "verification of the auxiliary controller failed",
     "verification of the auxiliary controller failed"},
    {ExitInterrupted, "interrupted (Ctrl-C twice, SIGTERM)",
     "interrupted (Ctrl-C twice or `SIGTERM` during `update`; Ctrl-C or `SIGTERM` while a `station` update "
     "ran)"},
    {ExitVersionAfter, "device reports another version after the update",
     "both controllers were programmed and verified, but after its last restart the device reports another "
     "version than the carried one"},
    {ExitDiffers, "verify: a controller differs", "`verify`: a controller differs from the carried image"},
    {ExitReadFailed, "verify, read: reading a controller failed",
     "`verify`, `read`: reading a controller back failed (no or a wrong answer, the auxiliary controller "
     "silent)"},
    {ExitReport, "station: the report could not be written",
     "`station`: the report could not be written (rows are missing from it), or another station is writing "
     "it; also when the events file, the journal, the metrics or the reader of standard output had not taken "
     "everything by the end"},
};

}  // namespace

// Hands out a view of the table itself, without copying it. The rows are a constant with static
// lifetime and their texts are string literals, so a caller may keep the span or a row's pointers
// until the program ends. The span takes its length from the array, so a new row shows up here
// without a count to adjust. The rows come in the order they are written in: nothing here sorts
// them or checks the codes, so the ascending order the header promises rests on where a new row is
// put.
std::span<const TExitCodeText> ExitCodeTexts() { return kExitCodes; }

}  // namespace quentaris::cli
