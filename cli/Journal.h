// Each update attempt as a record in the systemd journal, with fields a site's log collection can select on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "History.h"

namespace quentaris::cli {

// One MESSAGE_ID per outcome, fixed for good: collectors and alerts select on them.
inline constexpr const char* kJournalIdSuccess = "7bb4b5d431504064ba92f966c32af046";
inline constexpr const char* kJournalIdFailure = "d3666efe804c4180a00c6e8e0d41c97b";
inline constexpr const char* kJournalIdInterrupted = "8256022d10e64734be0b18d88e5990c9";
// Simulated devices' attempts (--simulate) have identifiers of their own, so that no collector counts them as
// a real device's.
inline constexpr const char* kJournalIdSimulatedSuccess = "8051cba64e15488488a9fc444d02d9fd";
inline constexpr const char* kJournalIdSimulatedFailure = "6055c69407fe4502a20b226669df8ffa";
inline constexpr const char* kJournalIdSimulatedInterrupted = "647f67d211034e39b5f39b40f4754d9f";

// The record's fields ("KEY=value"): MESSAGE, MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER and the attempt's
// QUENTARIS_* fields; an unknown value is left out rather than sent empty. A simulated device's record says so
// in its message and in QUENTARIS_SIMULATED=1, has the simulated identifiers and informational priority
// whatever its outcome (no alert fires for a trial).
std::vector<std::string> JournalFields(const THistoryEntry& entry, bool simulated = false);

// This program was built with the journal's library, and a journal listens on this machine.
bool JournalAvailable();

// Sends the fields as one record. False (error set) when it could not be sent; true without sending when
// there is no journal here.
bool SendToJournal(const std::vector<std::string>& fields, std::string& error);

// Records sent by a thread of its own: a journal that is slow to take them holds up no update and no
// signal. A record that could not be sent is said through warn (from that thread).
class TJournalQueue {
 public:
  // send: where the records go (tests); empty: SendToJournal.
  using TSend = std::function<bool(const std::vector<std::string>& fields, std::string& error)>;
  explicit TJournalQueue(std::function<void(const std::string& error)> warn, TSend send = {});
  ~TJournalQueue();
  TJournalQueue(const TJournalQueue&) = delete;
  TJournalQueue& operator=(const TJournalQueue&) = delete;

  void Send(std::vector<std::string> fields);
  // Waits until every record was sent, at most until the deadline; a journal still not taking them then is
  // left to the process's end. No record is sent after this. The records not sent by then (the one being sent
  // included).
  std::size_t Close(std::chrono::steady_clock::time_point deadline);

 private:
  struct TState;
  std::shared_ptr<TState> m_State;
};

}  // namespace quentaris::cli
