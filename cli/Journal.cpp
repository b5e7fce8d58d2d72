// Sending update attempts to the systemd journal through libsystemd, when the machine has a journal.
#include "Journal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#if QUENTARIS_HAVE_SYSTEMD
// The record says where in this program it was sent from otherwise; a fleet's collector has no use for that.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

namespace quentaris::cli {

// Success is tested first, and interrupted is told from failure by FailedStep alone, so an Outcome
// other than "success" ends up as one of those two. The message, the identifier and the priority
// all follow from these two flags and from simulated.
std::vector<std::string> JournalFields(const THistoryEntry& e, bool simulated) {
  const bool ok = e.Outcome == "success";
  const bool interrupted = e.FailedStep == "interrupted";
  const std::string outcome = ok ? "success" : interrupted ? "interrupted" : "failure";
  const std::string device = (e.DeviceSerial.empty() ? "a device" : e.DeviceSerial) +
                             (e.UsbSerial.empty() ? "" : " (USB " + e.UsbSerial + ")");
  char duration[32];
  // One decimal, for the message and QUENTARIS_DURATION_S alike: 41.52 becomes "41.5".
  std::snprintf(duration, sizeof duration, "%.1f", e.DurationSeconds);
  std::string message;
  if (ok) {
    // Without a version read back, the carried one stands in and the message says that the device
    // did not confirm it.
    message = device + " updated from " + e.VersionBefore + " to " +
              (e.VersionAfter.empty() ? e.CarriedVersion + " (not confirmed by the device)" : e.VersionAfter) +
              " in " + duration + " s";
  } else {
    message = device + (interrupted ? " update interrupted: " : " update failed at " + e.FailedStep + ": ") + e.Detail;
  }
  const char* id = ok ? kJournalIdSuccess : interrupted ? kJournalIdInterrupted : kJournalIdFailure;
  // Comes after the real texts are chosen: it puts words before the finished message and replaces
  // the identifier.
  if (simulated) {
    message = "simulated device " + message;
    id = ok ? kJournalIdSimulatedSuccess : interrupted ? kJournalIdSimulatedInterrupted : kJournalIdSimulatedFailure;
  }
  // The priorities are syslog levels: 3 (error) for a failure, 4 (warning) for an interruption, 6
  // (informational) for a success or any simulated attempt.
  std::vector<std::string> fields{
      "MESSAGE=" + message,
      std::string("MESSAGE_ID=") + id,
      std::string("PRIORITY=") + (ok || simulated ? "6" : interrupted ? "4" : "3"),
      "SYSLOG_IDENTIFIER=quentaris-cli",
      "QUENTARIS_OUTCOME=" + outcome,
      "QUENTARIS_FAILED_STEP=" + e.FailedStep,
      "QUENTARIS_RESULT_CODE=" + std::to_string(e.ResultCode),
      std::string("QUENTARIS_DURATION_S=") + duration,
      "QUENTARIS_CARRIED_VERSION=" + e.CarriedVersion,
      "QUENTARIS_FRONT_END=" + e.FrontEnd,
  };
  // Pointers into the entry, used only within this call. The detail is null on success, so it is
  // left out then even if the entry has one.
  const std::pair<const char*, const std::string*> optional[] = {
      {"QUENTARIS_DEVICE_SERIAL=", &e.DeviceSerial}, {"QUENTARIS_USB_SERIAL=", &e.UsbSerial},
      {"QUENTARIS_DESCRIPTION=", &e.Description},    {"QUENTARIS_VARIANT=", &e.Variant},
      {"QUENTARIS_VERSION_BEFORE=", &e.VersionBefore}, {"QUENTARIS_VERSION_AFTER=", &e.VersionAfter},
      {"QUENTARIS_DETAIL=", ok ? nullptr : &e.Detail},
  };
  for (const auto& [key, value] : optional) {
    if (value != nullptr && !value->empty()) fields.push_back(key + *value);
  }
  if (simulated) fields.emplace_back("QUENTARIS_SIMULATED=1");
  return fields;
}

bool JournalAvailable() {
#if QUENTARIS_HAVE_SYSTEMD
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
#else
  return false;
#endif
}

bool SendToJournal(const std::vector<std::string>& fields, std::string& error) {
  // No journal counts as sent, so a machine without one gives no warning for each attempt.
  if (!JournalAvailable()) return true;
#if QUENTARIS_HAVE_SYSTEMD
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  // Each part points into the caller's string, which must stay unchanged until the send returns.
  // The cast is there because iovec has no const pointer; the journal only reads the data.
  for (const std::string& f : fields) parts.push_back(iovec{const_cast<char*>(f.data()), f.size()});
  const int rc = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  // The library returns the error as a negative errno value and does not set errno, hence -rc.
  if (rc < 0) {
    error = std::string("journal: ") + std::strerror(-rc);
    return false;
  }
#else
  (void)fields;
  (void)error;
#endif
  return true;
}

// Shared by the queue object and its detached thread; Mutex guards the fields that change after
// the thread starts.
struct TJournalQueue::TState {
  std::mutex Mutex;
  std::condition_variable Wake;
  std::deque<std::vector<std::string>> Records;
  // True from taking a record off the queue until its send and any warning are over, so that Close
  // still counts it.
  bool Sending = false;
  bool Closing = false;
  std::function<void(const std::string&)> Warn;
  TSend Send;
};

TJournalQueue::TJournalQueue(std::function<void(const std::string& error)> warn, TSend send)
    : m_State(std::make_shared<TState>()) {
  m_State->Warn = std::move(warn);
  m_State->Send = send ? std::move(send) : TSend(SendToJournal);
  // The thread holds the state itself: left behind by a journal that takes nothing, it outlives this object.
  std::thread([state = m_State] {
    std::unique_lock lock(state->Mutex);
    for (;;) {
      state->Wake.wait(lock, [&] { return !state->Records.empty() || state->Closing; });
      // Woken with nothing queued means closing: the thread ends and lets go of its share of the
      // state.
      if (state->Records.empty()) return;
      std::vector<std::string> fields = std::move(state->Records.front());
      state->Records.pop_front();
      state->Sending = true;
      // Sent without the lock, so a slow journal does not block Send or keep Close past its
      // deadline.
      lock.unlock();
      std::string error;
      const bool sent = state->Send(fields, error);
      lock.lock();
      // Called with the lock held, so Close cannot return in the middle of a warning. For the same
      // reason warn must not call this queue's Send or Close: it would deadlock.
      if (!sent && state->Warn) state->Warn(error);
      state->Sending = false;
      state->Wake.notify_all();
    }
  }).detach();
}

TJournalQueue::~TJournalQueue() { Close(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

void TJournalQueue::Send(std::vector<std::string> fields) {
  std::lock_guard lock(m_State->Mutex);
  if (m_State->Closing) return;
  m_State->Records.push_back(std::move(fields));
  // The thread and a waiting Close share this condition variable; waking just one could wake the
  // wrong one.
  m_State->Wake.notify_all();
}

std::size_t TJournalQueue::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_State->Mutex);
  m_State->Wake.wait_until(lock, deadline, [&] { return m_State->Records.empty() && !m_State->Sending; });
  // With three records queued and one being sent at the deadline this gives 4. A later call, such
  // as the destructor's, gives 0, so nothing is counted twice.
  const std::size_t unsent = m_State->Closing ? 0 : m_State->Records.size() + (m_State->Sending ? 1 : 0);
  m_State->Closing = true;
  // Nothing is said after this: whoever the warnings went to may be gone.
  m_State->Warn = nullptr;
  // Drops what is still queued, so the thread ends after the send it may be in instead of working
  // through the rest.
  m_State->Records.clear();
  m_State->Wake.notify_all();
  return unsent;
}

}  // namespace quentaris::cli
