// One device's update for the command line: the core's update with its progress on the board and in the
// events, the exit code, and the journal record.
#include "UpdateJob.h"

#include "DeviceUpdate.h"
#include "Journal.h"

namespace quentaris::cli {

namespace {

// Runs one device's update and spreads its results to the board, the events and the journal.
// RunUpdateJob starts the board row, hands this watch to RunDeviceUpdate for progress on the way,
// then fills the result, closes the row and sends the record. The watch holds references and a raw
// pointer, so the board and the event writer must outlive the run.
class TBoardWatch : public IDeviceUpdateWatch {
 public:
  TBoardWatch(TProgressBoard& board, std::size_t line, TEventWriter* events, TDeviceIds ids)
      : m_Board(board), m_Line(line), m_Events(events), m_Ids(std::move(ids)) {}
  void Stage(TUpdateStage stage, int percent) override {
    m_Board.Stage(m_Line, stage);
    if (m_Events != nullptr) m_Events->Stage(m_Ids, stage, percent);
  }
  void Progress(TUpdateStage stage, int percent) override {
    m_Board.Percent(m_Line, percent);
    if (m_Events != nullptr) m_Events->Progress(m_Ids, stage, percent);
  }
  void Warning(const std::string& text) override { m_Board.Message("quentaris-cli: warning: " + text); }

 private:
  TProgressBoard& m_Board;
  std::size_t m_Line;
  TEventWriter* m_Events;
  TDeviceIds m_Ids;
};

}  // namespace

TDeviceUpdateSettings UpdateSettings(const TCliEnv& env) {
  TDeviceUpdateSettings s;
  s.HistoryStore = env.HistoryStore;
  s.QuickWaits = env.QuickWaits;
  s.WatchClock = env.WatchClock;
  s.NewWatchClock = env.NewWatchClock;
  return s;
}

void FillResult(TDeviceResult& r, TDeviceUpdate&& done) {
  r.Outcome = std::move(done.Outcome);
  r.Message = std::move(done.Message);
  r.Ran = done.Ran;
  r.Update = std::move(done.Update);
  r.Seconds = done.Seconds;
  // Reads r.Update, because done.Update has been moved from by now. FailedStep matters only when
  // the update is not Ok.
  r.Exit = r.Update.Ok ? ExitOk : ExitCodeFor(r.Update.FailedStep);
}

void RunUpdateJob(TDeviceResult& r, const std::shared_ptr<ILinkBackend>& backend, const TCarried& carried,
                  TProgressBoard& board, TEventWriter* events, const std::atomic<bool>& stop,
                  const TCliEnv& env, TJournalQueue* journal) {
  board.Start(r.Line);
  TBoardWatch watch(board, r.Line, events, IdsOf(r.Device));
  TDeviceUpdate done = RunDeviceUpdate(r.Device, backend, carried, watch, stop, UpdateSettings(env));
  // Copied before done is handed over as an rvalue, so the journal part does not depend on which
  // members FillResult moves from.
  const std::optional<THistoryEntry> record = done.Record;
  FillResult(r, std::move(done));
  // Has to follow FillResult, which sets the Ok flag and the message shown here.
  board.Finish(r.Line, r.Update.Ok, r.Message);
  if (record) {
    const std::vector<std::string> fields = JournalFields(*record, env.Simulated);
    if (journal != nullptr) {
      // A queued record reports nothing back here. A failed direct send only adds a warning to the
      // board: r and its exit code are already settled and stay as they are.
      journal->Send(fields);
    } else if (std::string error;
               !(env.JournalSend ? env.JournalSend(fields, error) : SendToJournal(fields, error))) {
      board.Message("quentaris-cli: warning: journal record not written: " + error);
    }
  }
}

}  // namespace quentaris::cli
