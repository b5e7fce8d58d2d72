// Journal records of update attempts: the fields of each outcome, and a record read back from the journal
// where the machine has one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "Journal.h"

#if QUENTARIS_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace quentaris::cli {
namespace {

// Builds update attempts in memory, has JournalFields turn them into "NAME=value" strings and
// checks those, for real and for simulated devices. Entry supplies the attempts: its two arguments
// decide the version after, the result code and the detail, and the rest is fixed, so that whole
// messages can be expected word for word. The last test also sends such fields to the systemd
// journal and looks them up there; it is skipped where no journal is available.
THistoryEntry Entry(const std::string& outcome, const std::string& step) {
  THistoryEntry e;
  e.Time = "2026-12-15T07:14:24Z";
  e.FrontEnd = "cli";
  e.DeviceSerial = "100001";
  e.UsbSerial = "QT000001";
  e.Description = "QUENTARIS TQ";
  e.Variant = "TQ";
  e.VersionBefore = "V2.80";
  e.VersionAfter = outcome == "success" ? "V2.81" : "";
  e.CarriedVersion = "V2.81";
  e.Outcome = outcome;
  e.FailedStep = step;
  e.ResultCode = step == "verify-aux" ? 11 : 0;
  e.Detail = step == "verify-aux" ? "verification of the auxiliary controller found a difference" : "interrupted";
  // The second decimal shows the rounding: 61.44 must come out as 61.4 in both the message and
  // QUENTARIS_DURATION_S.
  e.DurationSeconds = 61.44;
  return e;
}

bool Has(const std::vector<std::string>& fields, const std::string& field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

TEST(JournalTest, EachOutcomeHasItsMessageIdPriorityAndFields) {
  struct Case {
    THistoryEntry Entry;
    const char* Id;
    const char* Priority;
    const char* Outcome;
    const char* Message;
  };
  // The last two cases both have the outcome "failure"; the step "interrupted" alone must turn the
  // identifier, the priority and the reported outcome into those of an interruption.
  const Case cases[] = {
      {Entry("success", "none"), kJournalIdSuccess, "PRIORITY=6", "QUENTARIS_OUTCOME=success",
       "MESSAGE=100001 (USB QT000001) updated from V2.80 to V2.81 in 61.4 s"},
      {Entry("failure", "verify-aux"), kJournalIdFailure, "PRIORITY=3", "QUENTARIS_OUTCOME=failure",
       "MESSAGE=100001 (USB QT000001) update failed at verify-aux: verification of the auxiliary controller found "
       "a difference"},
      {Entry("failure", "interrupted"), kJournalIdInterrupted, "PRIORITY=4", "QUENTARIS_OUTCOME=interrupted",
       "MESSAGE=100001 (USB QT000001) update interrupted: interrupted"},
  };
  for (const Case& c : cases) {
    const auto fields = JournalFields(c.Entry);
    // The braced list needs elements of one type, hence the std::string around each literal.
    for (const std::string& want :
         {std::string("MESSAGE_ID=") + c.Id, std::string(c.Priority), std::string(c.Outcome), std::string(c.Message),
          std::string("SYSLOG_IDENTIFIER=quentaris-cli"), std::string("QUENTARIS_DEVICE_SERIAL=100001"),
          std::string("QUENTARIS_USB_SERIAL=QT000001"), std::string("QUENTARIS_VERSION_BEFORE=V2.80"),
          std::string("QUENTARIS_CARRIED_VERSION=V2.81"), std::string("QUENTARIS_DURATION_S=61.4"),
          "QUENTARIS_FAILED_STEP=" + c.Entry.FailedStep,
          "QUENTARIS_RESULT_CODE=" + std::to_string(c.Entry.ResultCode)}) {
      EXPECT_TRUE(Has(fields, want)) << c.Outcome << ": no " << want;
    }
    // An unknown value is left out, not sent empty.
    EXPECT_EQ(Has(fields, "QUENTARIS_VERSION_AFTER=V2.81"), c.Entry.Outcome == "success") << c.Outcome;
    // An empty value would leave the field ending in '='. For a failure,
    // "QUENTARIS_VERSION_AFTER=" would pass the check for V2.81 above and is caught only here.
    for (const std::string& f : fields) EXPECT_NE(f.back(), '=') << c.Outcome << ": " << f;
  }
  // The three identifiers differ and are 128-bit hex, as journalctl MESSAGE_ID= takes them.
  for (const char* id : {kJournalIdSuccess, kJournalIdFailure, kJournalIdInterrupted}) {
    EXPECT_EQ(std::string(id).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::string(id).size(), 32u);
  }
  // One side must be a std::string, or the pointers would be compared instead of the text.
  EXPECT_NE(std::string(kJournalIdSuccess), kJournalIdFailure);
  EXPECT_NE(std::string(kJournalIdFailure), kJournalIdInterrupted);
  for (const Case& c : cases) EXPECT_FALSE(Has(JournalFields(c.Entry), "QUENTARIS_SIMULATED=1")) << c.Outcome;
}

// A simulated device's attempt is never taken for a real one's: identifiers of its own, the mark, and no
// alert priority.
TEST(JournalTest, SimulatedAttemptsAreMarkedAndHaveIdentifiersOfTheirOwn) {
  struct Case {
    THistoryEntry Entry;
    const char* Id;
    const char* RealId;
  };
  const Case cases[] = {
      {Entry("success", "none"), kJournalIdSimulatedSuccess, kJournalIdSuccess},
      {Entry("failure", "verify-aux"), kJournalIdSimulatedFailure, kJournalIdFailure},
      {Entry("failure", "interrupted"), kJournalIdSimulatedInterrupted, kJournalIdInterrupted},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const auto fields = JournalFields(c.Entry, true);
    EXPECT_TRUE(Has(fields, std::string("MESSAGE_ID=") + c.Id)) << c.Id;
    EXPECT_FALSE(Has(fields, std::string("MESSAGE_ID=") + c.RealId)) << c.Id;
    EXPECT_TRUE(Has(fields, "QUENTARIS_SIMULATED=1")) << c.Id;
    EXPECT_TRUE(Has(fields, "PRIORITY=6")) << c.Id;
    const std::string message = "MESSAGE=simulated device 100001 (USB QT000001) " +
                                std::string(c.Entry.Outcome == "success" ? "updated" : "update");
    EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [&](const std::string& f) { return f.starts_with(message); }))
        << c.Id;
    ids.insert(c.Id);
    ids.insert(c.RealId);
  }
  // Three cases with two identifiers each; the set drops duplicates, so one shared identifier
  // would give 5 or fewer.
  EXPECT_EQ(ids.size(), 6u);
}

TEST(JournalTest, RecordReadsBackFromTheJournal) {
  if (!JournalAvailable()) GTEST_SKIP() << "no systemd journal on this machine (or built without libsystemd)";
#if QUENTARIS_HAVE_SYSTEMD
  // Process number and clock ticks tell this run's record from those of earlier runs, whose other
  // fields are the same.
  const std::string token =
      std::to_string(getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto fields = JournalFields(Entry("failure", "verify-aux"));
  fields.push_back("QUENTARIS_TEST_TOKEN=" + token);
  std::string error;
  ASSERT_TRUE(SendToJournal(fields, error)) << error;

  sd_journal* j = nullptr;
  ASSERT_GE(sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY), 0);
  const std::string match = "QUENTARIS_TEST_TOKEN=" + token;
  // Length 0 tells the library that the match is a null-terminated string.
  ASSERT_GE(sd_journal_add_match(j, match.c_str(), 0), 0);
  // The head lies before the first record, so sd_journal_next must step onto a record before its
  // fields can be read.
  ASSERT_GE(sd_journal_seek_head(j), 0);
  bool found = false;
  // The journal writes the record on its own time: wait for it to appear, a bounded number of times.
  for (int tries = 0; tries < 20 && !found; ++tries) {
    if (sd_journal_next(j) > 0) {
      found = true;
      break;
    }
    // Waits up to 500000 microseconds and returns early when the journal changes, so 20 tries take
    // about 10 seconds at most.
    sd_journal_wait(j, 500000);
  }
  ASSERT_TRUE(found) << "the record did not appear in the journal";
  auto field = [&](const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    // The data has no terminating null and stays valid only until the next read, so it is copied
    // by its length. It includes the "NAME=" prefix, which is why the expected values below carry
    // it too. A missing field gives an empty string and fails the comparison.
    if (sd_journal_get_data(j, name, &data, &length) < 0) return std::string();
    return std::string(static_cast<const char*>(data), length);
  };
  EXPECT_EQ(field("MESSAGE_ID"), std::string("MESSAGE_ID=") + kJournalIdFailure);
  EXPECT_EQ(field("QUENTARIS_DEVICE_SERIAL"), "QUENTARIS_DEVICE_SERIAL=100001");
  EXPECT_EQ(field("QUENTARIS_RESULT_CODE"), "QUENTARIS_RESULT_CODE=11");
  EXPECT_EQ(field("PRIORITY"), "PRIORITY=3");
  sd_journal_close(j);
#endif
}

}  // namespace
}  // namespace quentaris::cli
