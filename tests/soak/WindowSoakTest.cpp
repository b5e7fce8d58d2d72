// Soak of the window's end: closed in the middle of a scan pass or of a reconnection watch, many times over.
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>

#include "DevUtils.h"
#include "WorkflowRig.h"

namespace {

using quentaris::FtStatus;
using quentaris::ILinkBackend;
using quentaris::ILinkPort;
using quentaris::test::Rig;

constexpr int Generous = 30000;  // a limit against hangs under sanitizers, not a target

int EnvNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Stops a worker thread at its holdAt-th call into the link (counted from 1; the window's own calls do not
// count; 0 never) until the test lets it go, so the window can be closed while the worker is in the middle of
// a pass.
class Gate {
 public:
  explicit Gate(int holdAt) : m_HoldAt(holdAt), m_Window(std::this_thread::get_id()) {}

  void Pass() {
    if (std::this_thread::get_id() == m_Window) return;
    std::unique_lock lock(m_Mutex);
    if (++m_Calls != m_HoldAt) return;
    HoldLocked(lock);
  }
  // Holds the calling worker whatever the count.
  void Hold() {
    std::unique_lock lock(m_Mutex);
    HoldLocked(lock);
  }
  [[nodiscard]] bool Held() {
    std::lock_guard lock(m_Mutex);
    return m_Held;
  }
  void Release() {
    std::lock_guard lock(m_Mutex);
    m_Released = true;
    m_Changed.notify_all();
  }

 private:
  void HoldLocked(std::unique_lock<std::mutex>& lock) {
    m_Held = true;
    m_Changed.wait(lock, [this] { return m_Released; });
  }

  const int m_HoldAt;
  const std::thread::id m_Window;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  int m_Calls = 0;
  bool m_Held = false;
  bool m_Released = false;
};

class GatedBackend : public ILinkBackend {
 public:
  GatedBackend(std::shared_ptr<ILinkBackend> inner, std::shared_ptr<Gate> gate)
      : m_Inner(std::move(inner)), m_Gate(std::move(gate)) {}

  FtStatus DeviceCount(uint32_t& count) override {
    m_Gate->Pass();
    return m_Inner->DeviceCount(count);
  }
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override {
    m_Gate->Pass();
    return m_Inner->SerialByIndex(index, serial);
  }
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override {
    m_Gate->Pass();
    return m_Inner->DescriptionByIndex(index, description);
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
    m_Gate->Pass();
    std::unique_ptr<ILinkPort> inner;
    const FtStatus st = m_Inner->Open(index, inner);
    if (st == quentaris::FT_OK && inner) port = std::make_unique<Port>(std::move(inner), m_Gate);
    return st;
  }

 private:
  class Port : public ILinkPort {
   public:
    Port(std::unique_ptr<ILinkPort> inner, std::shared_ptr<Gate> gate)
        : m_In(std::move(inner)), m_Gate(std::move(gate)) {}
    FtStatus Close() override {
      m_Gate->Pass();
      return m_In->Close();
    }
    FtStatus PurgeRx() override { return m_In->PurgeRx(); }
    FtStatus SetBaudRate(uint32_t baud) override { return m_In->SetBaudRate(baud); }
    FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
      return m_In->SetDataCharacteristics(w, s, p);
    }
    FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
      return m_In->SetFlowControl(mode, xon, xoff);
    }
    FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
      return m_In->SetTimeouts(readMs, writeMs);
    }
    FtStatus ClrDtr() override { return m_In->ClrDtr(); }
    FtStatus ClrRts() override { return m_In->ClrRts(); }
    FtStatus SetLatencyTimer(uint8_t ms) override { return m_In->SetLatencyTimer(ms); }
    FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
      m_Gate->Pass();
      return m_In->Write(data, n, written);
    }
    FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
      m_Gate->Pass();
      return m_In->Read(data, n, got);
    }

   private:
    std::unique_ptr<ILinkPort> m_In;
    std::shared_ptr<Gate> m_Gate;
  };

  std::shared_ptr<ILinkBackend> m_Inner;
  std::shared_ptr<Gate> m_Gate;
};

// The watch's time: moves only by its sleeps, and one chosen sleep (counted from 1) is held at the gate.
quentaris::TClockSleep GatedWatchClock(const std::shared_ptr<Gate>& gate, int holdSleep) {
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  return quentaris::TClockSleep{[ms] {
                                  return std::chrono::steady_clock::time_point(
                                      std::chrono::hours(1) + std::chrono::milliseconds(ms->load()));
                                },
                                [ms, sleeps, gate, holdSleep](std::chrono::milliseconds d) {
                                  if (++*sleeps == holdSleep) gate->Hold();
                                  *ms += d.count();
                                }};
}

}  // namespace

class WindowSoakTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void closedMidScanPass();
  void closedMidReconnectWatch();
  void programEndsWhenClosedWhileScanning();

 private:
  // Closes and destroys the window while the gate holds its worker; the worker is let go before or
  // after the window is gone. Afterwards the worker must end by itself and leave no port open.
  static void CloseWhileHeld(Rig& r, Gate& gate, const quentaris::TThreadHandle& worker, bool releaseFirst);

  std::mt19937 m_Rng;
  int m_Rounds = 200;
};

void WindowSoakTest::initTestCase() {
  const int seed = EnvNumber("QUENTARIS_SOAK_SEED", 20260611);
  m_Rounds = EnvNumber("QUENTARIS_SOAK_ROUNDS", 200);
  m_Rng.seed(static_cast<unsigned>(seed));
  qInfo("%d rounds each, seed %d", m_Rounds, seed);
}

void WindowSoakTest::CloseWhileHeld(Rig& r, Gate& gate, const quentaris::TThreadHandle& worker,
                                    bool releaseFirst) {
  QVERIFY(Rig::WaitFor([&] { return gate.Held(); }));
  QVERIFY(r.Window->close());
  // Let go first: the worker goes on while the window is torn down.
  if (releaseFirst) gate.Release();
  r.Window.reset();
  gate.Release();
  QVERIFY(worker.WaitFor(std::chrono::steady_clock::now() + std::chrono::milliseconds(Generous)));
  QCOMPARE(r.Bus->OpenPorts(), 0);
}

void WindowSoakTest::closedMidScanPass() {
  for (int round = 0; round < m_Rounds; ++round) {
    // Two devices: a pass makes 13 gated calls (count, then per device description, serial, open, write,
    // read, close); a later call number holds the second pass.
    const int holdAt = std::uniform_int_distribution<int>(1, 15)(m_Rng);
    const bool releaseFirst = (m_Rng() & 1U) != 0;
    Rig r({quentaris::test::QuickModel("QT000001", 100001), quentaris::test::QuickModel("QT000002", 100002)},
          [](quentaris::TFrmMainOptions& o) { o.StartScanning = false; });
    auto gate = std::make_shared<Gate>(holdAt);
    r.ctx.Link.SetBackend(std::make_shared<GatedBackend>(r.ctx.Link.Backend(), gate));
    r.Window->show();
    r.Window->StartScan();
    CloseWhileHeld(r, *gate, r.Window->ScanThread(), releaseFirst);
    if (QTest::currentTestFailed()) {
      qWarning("round %d: held at call %d, released %s", round, holdAt, releaseFirst ? "first" : "after");
      return;
    }
  }
}

void WindowSoakTest::closedMidReconnectWatch() {
  for (int round = 0; round < m_Rounds; ++round) {
    // Held in its first wait, in a later poll's sleep, or at a call into the link during a search pass; the
    // device either answers (the watch ends when it finds it) or is away (the watch keeps searching).
    const int where = std::uniform_int_distribution<int>(0, 2)(m_Rng);
    const bool away = where == 1 || (m_Rng() & 1U) != 0;  // a later sleep comes only while it searches
    const bool releaseFirst = (m_Rng() & 1U) != 0;
    const int holdSleep = where == 0 ? 1 : where == 1 ? std::uniform_int_distribution<int>(2, 6)(m_Rng) : 0;
    const int holdCall = where == 2 ? std::uniform_int_distribution<int>(1, away ? 9 : 6)(m_Rng) : 0;
    auto gate = std::make_shared<Gate>(holdCall);
    Rig r({quentaris::test::QuickModel()}, [&](quentaris::TFrmMainOptions& o) {
      o.StartScanning = false;
      o.WatchClock = GatedWatchClock(gate, holdSleep);
    });
    // The device as a scan pass would have shown it.
    quentaris::TDeviceData shown;
    shown.Idx = 0;
    QCOMPARE(r.ctx.Link.UsbDescriptionByIndex(0, shown.Name), quentaris::FT_OK);
    QCOMPARE(r.ctx.Link.UsbSerialByIndex(0, shown.SN), quentaris::FT_OK);
    QVERIFY(quentaris::IdentifyDevice(r.ctx, shown));
    r.Window->RebuildDeviceList({shown});
    QCOMPARE(r.Window->DevLstIdx, 0);
    if (away) {
      quentaris::sim::SimFaults gone;
      gone.Unplugged = true;
      r.Devices[0]->SetFaults(gone);
    }
    r.ctx.Link.SetBackend(std::make_shared<GatedBackend>(r.ctx.Link.Backend(), gate));
    r.Window->show();
    r.Window->StartReconnectWatch(where == 0 ? 500 : 0);
    CloseWhileHeld(r, *gate, r.Window->ReconnectWatchThread(), releaseFirst);
    if (QTest::currentTestFailed()) {
      qWarning("round %d: held at %s %d, device %s, released %s", round, holdSleep > 0 ? "sleep" : "call",
               holdSleep > 0 ? holdSleep : holdCall, away ? "away" : "present",
               releaseFirst ? "first" : "after");
      return;
    }
  }
}

// The program itself, closed as its Close button does while its scanning thread runs against the simulated
// device: it must end, with exit status 0, each time.
void WindowSoakTest::programEndsWhenClosedWhileScanning() {
  const int rounds = EnvNumber("QUENTARIS_SOAK_PROGRAM_ROUNDS", 3);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  for (int round = 0; round < rounds; ++round) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QUENTARIS_INSTANCE_TAG"),
               QStringLiteral(" soak %1 %2").arg(getpid()).arg(round));
    env.insert(QStringLiteral("QUENTARIS_INSTANCE_LOG"), dir.filePath(QStringLiteral("instance.log")));
    env.insert(QStringLiteral("QUENTARIS_INSTANCE_CONTROL"), QStringLiteral("stdin"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.remove(QStringLiteral("QUENTARIS_LINK"));
    QFile::remove(dir.filePath(QStringLiteral("instance.log")));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(QUENTARIS_BIN), {QStringLiteral("--simulate")});
    QVERIFY(p.waitForStarted(Generous));
    QVERIFY(Rig::WaitFor(
        [&] {
          QFile log(dir.filePath(QStringLiteral("instance.log")));
          return log.open(QIODevice::ReadOnly) && log.readAll().contains("first");
        },
        Generous));
    // Somewhere in the scanning cycle: a pass, a publication or the sleep between passes.
    QTest::qWait(std::uniform_int_distribution<int>(0, 400)(m_Rng));
    p.write("close\nexit\n");
    p.closeWriteChannel();
    QVERIFY2(p.waitForFinished(Generous), "the program did not end after its window was closed");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }
}

QTEST_MAIN(WindowSoakTest)
#include "WindowSoakTest.moc"
