// The window program under SIGTERM and SIGHUP: it ends when idle, and only after the update when one runs.
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "HistoryStore.h"

namespace {

constexpr int Generous = 30000;       // start-up under sanitizers can be slow; a limit, not a target
constexpr int UpdateLimit = 240000;   // a simulated update takes about half a minute of prescribed waits

// One program with a single-instance tag, event log and history folder of its own, so several can run at once.
struct Program {
  std::unique_ptr<QProcess> Process = std::make_unique<QProcess>();
  std::unique_ptr<QTemporaryDir> Dir = std::make_unique<QTemporaryDir>();

  QStringList Log() const {
    QFile file(Dir->filePath(QStringLiteral("instance.log")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  // The attempts the program recorded; a simulated device's go to the simulated store.
  QList<QJsonObject> History() const {
    QList<QJsonObject> lines;
    std::string error;
    auto store = quentaris::THistoryStore::Open(
        Dir->filePath(QStringLiteral("state/quentaris/simulated/history.sqlite3")).toStdString(), error, false);
    if (!store) return lines;
    store->ForEach(
        [&](const quentaris::THistoryEntry& e) {
          lines << QJsonDocument::fromJson(QByteArray::fromStdString(quentaris::HistoryLine(e))).object();
        },
        error);
    return lines;
  }

  void Signal(int sig) const { ::kill(static_cast<pid_t>(Process->processId()), sig); }
};

}  // namespace

class QuitSignalTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();
  void idleProgramEnds_data();
  void idleProgramEnds();
  void runningUpdateIsFinishedFirst();

 private:
  Program& Start(const QString& name, bool controlled);

  std::vector<std::unique_ptr<Program>> m_Programs;
};

void QuitSignalTest::cleanup() {
  for (auto& p : m_Programs) {
    if (p->Process->state() != QProcess::NotRunning) {
      p->Process->kill();
      p->Process->waitForFinished(Generous);
    }
  }
  m_Programs.clear();
}

Program& QuitSignalTest::Start(const QString& name, bool controlled) {
  auto program = std::make_unique<Program>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // A tag of this run only, so a program the user has open does not take part.
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_TAG"), QStringLiteral(" quit test %1 %2").arg(getpid()).arg(name));
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_LOG"), program->Dir->filePath(QStringLiteral("instance.log")));
  env.insert(QStringLiteral("XDG_STATE_HOME"), program->Dir->filePath(QStringLiteral("state")));
  env.insert(QStringLiteral("TEMP"), program->Dir->path());
  env.remove(QStringLiteral("QUENTARIS_LINK"));
  env.remove(QStringLiteral("QUENTARIS_INSTANCE_CONTROL"));
  if (controlled) env.insert(QStringLiteral("QUENTARIS_INSTANCE_CONTROL"), QStringLiteral("stdin"));
  program->Process->setProcessEnvironment(env);
  program->Process->start(QStringLiteral(QUENTARIS_BIN), {QStringLiteral("--simulate")});
  m_Programs.push_back(std::move(program));
  return *m_Programs.back();
}

void QuitSignalTest::idleProgramEnds_data() {
  QTest::addColumn<int>("sig");
  QTest::newRow("SIGTERM") << int{SIGTERM};
  QTest::newRow("SIGHUP") << int{SIGHUP};
}

void QuitSignalTest::idleProgramEnds() {
  QFETCH(int, sig);
  Program& p = Start(QString::fromLatin1(QTest::currentDataTag()), false);
  QTRY_VERIFY_WITH_TIMEOUT(p.Log().contains(QStringLiteral("first")), Generous);
  p.Signal(sig);
  QVERIFY(p.Process->waitForFinished(Generous));
  QCOMPARE(p.Process->exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.Process->exitCode(), 0);
  QCOMPARE(p.Log(), QStringList({QStringLiteral("first"), QStringLiteral("quit"), QStringLiteral("released")}));
  QVERIFY(p.History().isEmpty());
}

void QuitSignalTest::runningUpdateIsFinishedFirst() {
  // Both signals at once, each to a program of its own: the update's waits make up most of the time.
  const int kinds[] = {SIGTERM, SIGHUP};
  std::vector<Program*> programs;
  for (int sig : kinds) {
    Program& p = Start(QStringLiteral("update %1").arg(sig), true);
    QVERIFY(p.Process->waitForStarted(Generous));
    // Update and Yes, as soon as the device is listed; then the input ends, so the program does not
    // hold after its window has gone.
    p.Process->write("update\n");
    p.Process->closeWriteChannel();
    programs.push_back(&p);
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    Program& p = *programs[i];
    QTRY_VERIFY_WITH_TIMEOUT(p.Log().contains(QStringLiteral("update started")), Generous);
    p.Signal(kinds[i]);
    QTRY_VERIFY_WITH_TIMEOUT(p.Log().contains(QStringLiteral("quit deferred")), Generous);
    QCOMPARE(p.Process->state(), QProcess::Running);
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    Program& p = *programs[i];
    QVERIFY(p.Process->waitForFinished(UpdateLimit));
    QCOMPARE(p.Process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.Process->exitCode(), 0);
    // The window went only after the update had ended, without waiting for a click on its result.
    QCOMPARE(p.Log(), QStringList({QStringLiteral("first"), QStringLiteral("update started"),
                                   QStringLiteral("quit deferred"), QStringLiteral("update ended"),
                                   QStringLiteral("released")}));
    const QString err = QString::fromUtf8(p.Process->readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("quentaris: an update is running; the program ends once it has ended")),
             qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("quentaris: update successful")), qPrintable(err));
    const auto history = p.History();
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("success"));
    QCOMPARE(history[0].value(QStringLiteral("front_end")).toString(), QStringLiteral("window"));
  }
}

QTEST_GUILESS_MAIN(QuitSignalTest)
#include "QuitSignalTest.moc"
