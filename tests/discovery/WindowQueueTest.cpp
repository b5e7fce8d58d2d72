// Tests of the hand-over to the window's thread and of the self-freeing worker base.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "WindowThread.h"
#include "WindowThreadTestUtil.h"
#include "WorkerThread.h"

namespace quentaris {
namespace {

using test::PumpUntil;

// Checks how worker threads hand calls to the window's thread, which the test's main thread plays
// by pumping a TWindowQueue. Synchronize blocks its caller until the call has run, passes on an
// exception, and returns false once the queue is closed; Post returns at once. The later tests run
// a TWorkerThread with a scripted body and check that its end handler reaches the window's thread
// once and that the object is freed without the test's help.
TEST(WindowQueueTest, SynchronizeRunsInWindowThreadAndHandsValuesBothWays) {
  auto queue = std::make_shared<TWindowQueue>();
  const auto windowId = std::this_thread::get_id();
  int fromWorker = 0;  // plain on purpose: the queue's hand-over must order these accesses
  int fromWindow = 0;
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    fromWorker = 41;
    result = queue->Synchronize([&] {
      ranOn = std::this_thread::get_id();
      fromWindow = fromWorker + 1;
    });
    EXPECT_EQ(fromWindow, 42);
    done = true;
  });
  // Pumping has to come before the join: the worker sits in Synchronize until this thread runs its
  // call, so joining first would deadlock.
  ASSERT_TRUE(PumpUntil(*queue, [&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ranOn, windowId);
}

TEST(WindowQueueTest, ExceptionOfSynchronisedCallReachesTheWorker) {
  auto queue = std::make_shared<TWindowQueue>();
  std::atomic<bool> caught{false};
  std::thread worker([&] {
    try {
      queue->Synchronize([] { throw std::runtime_error("window failed"); });
    } catch (const std::runtime_error&) {
      // Reached only if the exception crosses back into the worker; were it thrown out of the pump
      // instead, it would fail the test in the main thread.
      caught = true;
    }
  });
  ASSERT_TRUE(PumpUntil(*queue, [&] { return caught.load(); }));
  worker.join();
}

TEST(WindowQueueTest, CloseReleasesAWaitingWorkerWithoutRunningItsCall) {
  auto queue = std::make_shared<TWindowQueue>();
  std::atomic<bool> queued{false};
  queue->SetWakeUp([&] { queued = true; });
  std::atomic<bool> ran{false};
  auto result = std::async(std::launch::async, [&] { return queue->Synchronize([&] { ran = true; }); });
  // Without this wait Close could come before the call is queued, and the test would check a
  // refused call instead of a released one.
  ASSERT_TRUE(test::WaitFor([&] { return queued.load(); }));  // queued, and nobody pumps
  queue->Close();
  ASSERT_EQ(result.wait_until(std::chrono::steady_clock::now() + test::kHangGuard),
            std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(ran.load());
}

TEST(WindowQueueTest, ClosedQueueRefusesEverything) {
  auto queue = std::make_shared<TWindowQueue>();
  int posted = 0;
  EXPECT_TRUE(queue->Post([&] { ++posted; }));
  queue->Close();
  // The call accepted before Close is dropped, not run late, which is why posted is still 0 at the
  // end.
  EXPECT_EQ(queue->ProcessPending(), 0U);
  EXPECT_FALSE(queue->Post([&] { ++posted; }));
  bool ran = false;
  EXPECT_FALSE(queue->Synchronize([&] { ran = true; }));  // also from the window's own thread
  auto fromWorker = std::async(std::launch::async, [&] { return queue->Synchronize([] {}); });
  EXPECT_FALSE(fromWorker.get());
  EXPECT_EQ(posted, 0);
  EXPECT_FALSE(ran);
}

// An end handler that waits for another worker must keep serving that worker's synchronised calls.
TEST(WindowQueueTest, PostedCallMayPumpTheQueueForAnotherWorker) {
  auto queue = std::make_shared<TWindowQueue>();
  std::atomic<bool> handlerDone{false};
  // Declared outside the posted call so that it outlives the call and can be joined once the outer
  // pump returns.
  std::thread helper;
  queue->Post([&] {
    std::atomic<bool> helperDone{false};
    helper = std::thread([&] {
      queue->Synchronize([] {});
      helperDone = true;
    });
    // This pump runs inside the outer one. The helper's call can only be served here, so a queue
    // that did not allow re-entry would hang until the guard ran out.
    EXPECT_TRUE(PumpUntil(*queue, [&] { return helperDone.load(); }));
    handlerDone = true;
  });
  ASSERT_TRUE(PumpUntil(*queue, [&] { return handlerDone.load(); }));
  helper.join();
}

class ScriptedWorker final : public TWorkerThread {
 public:
  ScriptedWorker(std::shared_ptr<IWindowThread> window, std::function<void()> body)
      : TWorkerThread(std::move(window), {}), m_Body(std::move(body)) {}

 protected:
  void Execute() override { m_Body(); }

 private:
  std::function<void()> m_Body;
};

struct EndCase {
  const char* Name;
  bool BodyThrows;
  bool HandlerAfterEnd;  // the end handler is given only once the body has returned
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Name; }

class WorkerEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(WorkerEndTest, EndHandlerRunsOnceInWindowThreadAndTheWorkerIsFreed) {
  const EndCase& c = GetParam();
  auto queue = std::make_shared<TWindowQueue>();
  const auto windowId = std::this_thread::get_id();
  int handlerRuns = 0;
  std::thread::id handlerOn;
  auto worker = std::make_shared<ScriptedWorker>(queue, [&c] {
    if (c.BodyThrows) {
      throw std::runtime_error("body failed");
    }
  });
  // Watches the object without keeping it alive; after the reset below, the worker's own
  // references decide when it is freed.
  std::weak_ptr<ScriptedWorker> alive = worker;
  TThreadHandle handle = worker->Handle();
  auto handler = [&] {
    ++handlerRuns;
    handlerOn = std::this_thread::get_id();
  };
  if (!c.HandlerAfterEnd) {
    handle.SetOnTerminate(handler);
  }
  worker->Start();
  worker.reset();
  ASSERT_TRUE(handle.WaitFor(std::chrono::steady_clock::now() + test::kHangGuard));
  EXPECT_TRUE(alive.expired());
  // The thread is already over here, so the handler must still be delivered although it was given
  // after the end.
  if (c.HandlerAfterEnd) {
    handle.SetOnTerminate(handler);
  }
  ASSERT_TRUE(PumpUntil(*queue, [&] { return handlerRuns > 0; }));
  // One more round of pumping, so that a handler queued twice would show up in the count.
  queue->ProcessPending();
  EXPECT_EQ(handlerRuns, 1);
  EXPECT_EQ(handlerOn, windowId);
}

// In the Throws case the exception must stay inside the worker: the end handler runs just as it
// does after a normal return.
INSTANTIATE_TEST_SUITE_P(Ends, WorkerEndTest,
                         ::testing::Values(EndCase{"Returns", false, false}, EndCase{"Throws", true, false},
                                           EndCase{"HandlerGivenLate", false, true}),
                         [](const auto& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace quentaris
