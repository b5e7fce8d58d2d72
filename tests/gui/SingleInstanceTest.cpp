// Single instance with real processes: a second start exits at once and the first is asked to come forward.
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "SingleInstance.h"

namespace {

constexpr int Generous = 30000;  // start-up under sanitizers can be slow; this is a limit, not a target

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void secondStartRaisesFirst();
  void markerGoesWithTheProcess();
  void restartWhileTheClosedOneEndsOpensAWindow();
  void nameIsPerUser();

 private:
  QProcess* Start(const QStringList& extraEnv = {});
  QStringList Log() const;

  QTemporaryDir m_Dir;
  QString m_Tag;
  QList<QProcess*> m_Procs;
};

void SingleInstanceTest::init() {
  QVERIFY(m_Dir.isValid());
  // A tag of this run only, so a program the user has open does not take part.
  m_Tag = QStringLiteral(" test %1 %2").arg(getpid()).arg(QTest::currentTestFunction());
  QFile::remove(m_Dir.filePath(QStringLiteral("instance.log")));
}

void SingleInstanceTest::cleanup() {
  for (QProcess* p : m_Procs) {
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(Generous);
    }
    delete p;
  }
  m_Procs.clear();
}

// extraEnv: NAME=VALUE entries on top of the test's environment.
QProcess* SingleInstanceTest::Start(const QStringList& extraEnv) {
  auto* p = new QProcess;
  m_Procs << p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_TAG"), m_Tag);
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_LOG"), m_Dir.filePath(QStringLiteral("instance.log")));
  env.remove(QStringLiteral("QUENTARIS_LINK"));
  env.remove(QStringLiteral("QUENTARIS_INSTANCE_CONTROL"));
  for (const QString& entry : extraEnv) {
    env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
  }
  p->setProcessEnvironment(env);
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p->start(QStringLiteral(QUENTARIS_BIN), {QStringLiteral("--simulate")});
  return p;
}

QStringList SingleInstanceTest::Log() const {
  QFile file(m_Dir.filePath(QStringLiteral("instance.log")));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void SingleInstanceTest::secondStartRaisesFirst() {
  QProcess* first = Start();
  QVERIFY(first->waitForStarted(Generous));
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("first")), Generous);

  QProcess* second = Start();
  QVERIFY(second->waitForFinished(Generous));
  QCOMPARE(second->exitStatus(), QProcess::NormalExit);
  QCOMPARE(second->exitCode(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("raise")), Generous);
  QCOMPARE(Log().count(QStringLiteral("second")), 1);
  QCOMPARE(Log().count(QStringLiteral("first")), 1);  // no second window was made
  QCOMPARE(first->state(), QProcess::Running);
}

void SingleInstanceTest::markerGoesWithTheProcess() {
  QProcess* first = Start();
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("first")), Generous);
  // A crash: nothing gets to clean up, yet the next start must be a first instance again.
  ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
  QVERIFY(first->waitForFinished(Generous));
  QProcess* next = Start();
  QTRY_COMPARE_WITH_TIMEOUT(Log().count(QStringLiteral("first")), 2, Generous);
  QCOMPARE(next->state(), QProcess::Running);
  QCOMPARE(Log().count(QStringLiteral("second")), 0);
}

void SingleInstanceTest::restartWhileTheClosedOneEndsOpensAWindow() {
  // The first program is held after its window closed and before it waits for its threads, the phase a
  // quick restart runs into while the last scan pass finishes.
  QProcess* first = Start({QStringLiteral("QUENTARIS_INSTANCE_CONTROL=stdin")});
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("first")), Generous);
  first->write("close\n");
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("released")), Generous);
  QCOMPARE(first->state(), QProcess::Running);

  QProcess* next = Start();
  QTRY_COMPARE_WITH_TIMEOUT(Log().count(QStringLiteral("first")), 2, Generous);
  QCOMPARE(Log().count(QStringLiteral("second")), 0);
  QCOMPARE(next->state(), QProcess::Running);
  QCOMPARE(first->state(), QProcess::Running);  // still in its last phase: the name was given up before

  first->write("exit\n");
  QVERIFY(first->waitForFinished(Generous));
  QCOMPARE(first->exitStatus(), QProcess::NormalExit);
  QCOMPARE(first->exitCode(), 0);
  // The window that opened is the instance now: a further start asks it to come forward.
  QProcess* third = Start();
  QVERIFY(third->waitForFinished(Generous));
  QCOMPARE(third->exitCode(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("raise")), Generous);
  QCOMPARE(Log().count(QStringLiteral("second")), 1);
}

void SingleInstanceTest::nameIsPerUser() {
  const QString name = quentaris::InstanceName();
  QVERIFY(name.startsWith(QStringLiteral("QUENTARIS ")));
  QCOMPARE(name, QStringLiteral("QUENTARIS %1").arg(getuid()));
  QCOMPARE(quentaris::InstanceName(QStringLiteral("x")), name + QStringLiteral("x"));
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
