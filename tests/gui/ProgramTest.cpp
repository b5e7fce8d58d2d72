// The window program as a shell starts it: options, exit codes, and a window even when the link cannot start.
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ProgramVersion.h"
#include "Resources.h"

namespace {

// Starts the built window program as a child process and judges it by what a shell can see: exit
// code, standard output, standard error, and the event log whose path goes in through
// QUENTARIS_INSTANCE_LOG. Tests launch through Start, which prepares the environment and records
// the process, so that cleanup can end whatever a failed check left running. Log reads one file
// shared by the processes of a test, which is why init has to delete it first. Exit codes and
// collected output are read after the wait for the process has succeeded.
constexpr int Generous = 30000;  // start-up under sanitizers can be slow; this is a limit, not a target

// The window's family name for the variant the build carries firmware for.
QString CarriedFamily(const std::vector<std::u16string>& build) {
  // The emptiness check has to come first, as build[0] on an empty list is undefined. {"M",
  // "V2.81"} gives "QUENTARIS TQ"; another first string, or no strings, gives the TQ-650 name.
  return !build.empty() && build[0] == u"M" ? QStringLiteral("QUENTARIS TQ")
                                            : QStringLiteral("QUENTARIS TQ-650");
}

}  // namespace

// Qt Test finds the private slots by name: init and cleanup run around each data row, and a slot
// ending in _data fills the table for the test it is named after.
class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void answersWithoutAWindow_data();
  void answersWithoutAWindow();
  void versionNamesProgramAndCarriedFirmware();
  void helpAndVersionLeaveTheRunningInstanceAlone();
  void linkThatCannotStartStillOpensTheWindow_data();
  void linkThatCannotStartStillOpensTheWindow();

 private:
  QProcess* Start(const QStringList& args, const QStringList& extraEnv = {});
  QStringList Log() const;

  // Created with the test object, so its path is already usable in the _data slots, which run
  // before init.
  QTemporaryDir m_Dir;
  // Shared by the processes of one test, which therefore meet as instances of the same program.
  QString m_Tag;
  // Owns the processes; cleanup deletes them.
  QList<QProcess*> m_Procs;
};

void ProgramTest::init() {
  QVERIFY(m_Dir.isValid());
  // A tag of this run only, so a program the user has open does not take part.
  m_Tag = QStringLiteral(" program test %1 %2").arg(getpid()).arg(QTest::currentTestFunction());
  QFile::remove(m_Dir.filePath(QStringLiteral("instance.log")));
}

// Also runs after a failed check, which leaves the test function early, so tests need not stop
// their own processes.
void ProgramTest::cleanup() {
  for (QProcess* p : m_Procs) {
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      // kill() does not wait. A process still alive could write to the log after the next init has
      // removed it.
      p->waitForFinished(Generous);
    }
    delete p;
  }
  m_Procs.clear();
}

// extraEnv: NAME=VALUE entries on top of the test's environment.
QProcess* ProgramTest::Start(const QStringList& args, const QStringList& extraEnv) {
  auto* p = new QProcess;
  // Recorded before the start, so cleanup also deletes a process that failed to launch.
  m_Procs << p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_TAG"), m_Tag);
  env.insert(QStringLiteral("QUENTARIS_INSTANCE_LOG"), m_Dir.filePath(QStringLiteral("instance.log")));
  // The developer's shell may have these set, which would change the link or the way the program
  // ends. A test that wants them passes them in extraEnv, applied afterwards.
  env.remove(QStringLiteral("QUENTARIS_LINK"));
  env.remove(QStringLiteral("QUENTARIS_INSTANCE_CONTROL"));
  for (const QString& entry : extraEnv) {
    // The second section runs to the end of the entry, so a value may itself contain an equals
    // sign: "A=b=c" sets A to "b=c".
    env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
  }
  p->setProcessEnvironment(env);
  // Returns without waiting for the program; callers wait for its exit or poll the log.
  p->start(QStringLiteral(QUENTARIS_BIN), args);
  return p;
}

// A file that does not exist yet reads as an empty list, so the log can be polled straight after
// Start, and an empty result also shows that no event was logged.
QStringList ProgramTest::Log() const {
  QFile file(m_Dir.filePath(QStringLiteral("instance.log")));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ProgramTest::answersWithoutAWindow_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("link");  // QUENTARIS_LINK; empty for unset
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("stdoutParts");
  QTest::addColumn<QString>("stderrPart");  // empty: nothing on standard error
  const QStringList usage{QStringLiteral("Usage: quentaris"), QStringLiteral("--simulate"),
                          QStringLiteral("QUENTARIS_LINK=ftdi|tty|sim"), QStringLiteral("LANGUAGE")};
  QTest::newRow("help") << QStringList{QStringLiteral("--help")} << "" << 0 << usage << "";
  QTest::newRow("short help") << QStringList{QStringLiteral("-h")} << "" << 0 << usage << "";
  // Nothing about the link is looked at: a wrong value does not spoil the answer.
  QTest::newRow("help with a wrong link")
      << QStringList{QStringLiteral("--simulate"), QStringLiteral("--help")} << "usb" << 0 << usage << "";
  QTest::newRow("version") << QStringList{QStringLiteral("--version")} << "" << 0
                           << QStringList{QStringLiteral("quentaris ")} << "";
  // One letter short of --simulate: a shortened option must be refused, not completed.
  QTest::newRow("unknown option") << QStringList{QStringLiteral("--simulat")} << "" << 2 << QStringList{}
                                  << "unknown option \"--simulat\"";
  // The unknown option wins over --help, so no usage text may appear. Qt's GUI applications take
  // -platform themselves, yet here it has to be rejected.
  QTest::newRow("unknown beside help") << QStringList{QStringLiteral("--help"), QStringLiteral("-platform")}
                                       << "" << 2 << QStringList{} << "unknown option \"-platform\"";
  QTest::newRow("unknown link") << QStringList{} << "usb" << 2 << QStringList{}
                                << "unknown link \"usb\" in QUENTARIS_LINK";
  QTest::newRow("link names are exact") << QStringList{} << "SIM" << 2 << QStringList{} << "\"SIM\"";
}

void ProgramTest::answersWithoutAWindow() {
  QFETCH(QStringList, args);
  QFETCH(QString, link);
  QFETCH(int, exitCode);
  QFETCH(QStringList, stdoutParts);
  QFETCH(QString, stderrPart);
  // An empty link leaves the variable unset, since Start removed it.
  QProcess* p =
      Start(args, link.isEmpty() ? QStringList{} : QStringList{QStringLiteral("QUENTARIS_LINK=") + link});
  QVERIFY(p->waitForFinished(Generous));
  // Checked before the exit code, which means nothing after a crash.
  QCOMPARE(p->exitStatus(), QProcess::NormalExit);
  QCOMPARE(p->exitCode(), exitCode);
  const QString out = QString::fromUtf8(p->readAllStandardOutput());
  const QString err = QString::fromUtf8(p->readAllStandardError());
  for (const QString& part : stdoutParts) QVERIFY2(out.contains(part), qPrintable(out));
  // An empty list demands silence on standard output; it does not mean that the output goes
  // unchecked.
  if (stdoutParts.isEmpty()) QCOMPARE(out, QString());
  if (stderrPart.isEmpty()) {
    QCOMPARE(err, QString());
  } else {
    QVERIFY2(err.contains(stderrPart), qPrintable(err));
  }
  QCOMPARE(Log(), QStringList());  // no window, no single-instance marker
}

void ProgramTest::versionNamesProgramAndCarriedFirmware() {
  std::vector<std::u16string> build;
  QVERIFY(quentaris::ReadBuildStrings(build));
  // Both entries are used below: [0] selects the family, [1] is the firmware version.
  QVERIFY(build.size() >= 2);
  QProcess* p = Start({QStringLiteral("--version")});
  QVERIFY(p->waitForFinished(Generous));
  QCOMPARE(p->exitCode(), 0);
  const QStringList lines =
      QString::fromUtf8(p->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // Comparing the whole list also rejects extra lines. For {"M", "V2.81"} the second line reads
  // "Carried firmware: V2.81 for QUENTARIS TQ".
  QCOMPARE(lines, QStringList({QStringLiteral("quentaris %1").arg(QLatin1String(quentaris::kProgramVersion)),
                               QStringLiteral("Carried firmware: %1 for %2")
                                   .arg(QString::fromStdU16String(build[1]), CarriedFamily(build))}));
  // The program's version is its own, not the firmware's.
  QVERIFY(QString::fromStdU16String(build[1]) != QLatin1String(quentaris::kProgramVersion));
}

void ProgramTest::helpAndVersionLeaveTheRunningInstanceAlone() {
  QProcess* first = Start({QStringLiteral("--simulate")});
  // Waiting for "first" settles which process holds the instance before the others start with the
  // same tag.
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("first")), Generous);
  for (const char* option : {"--help", "--version"}) {
    QProcess* p = Start({QString::fromLatin1(option)});
    QVERIFY(p->waitForFinished(Generous));
    QCOMPARE(p->exitCode(), 0);
    QVERIFY(!p->readAllStandardOutput().isEmpty());
  }
  // A real second start asks the first to come forward; its request is the only one that ever arrives.
  QProcess* second = Start({QStringLiteral("--simulate")});
  QVERIFY(second->waitForFinished(Generous));
  // Polled because the request may be logged after the second process has already exited.
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("raise")), Generous);
  // One snapshot, so the size and the three counts describe the same moment. A line left by the
  // --help or --version run would push the size above 3.
  const QStringList log = Log();
  QCOMPARE(log.size(), 3);
  QCOMPARE(log.count(QStringLiteral("first")), 1);
  QCOMPARE(log.count(QStringLiteral("second")), 1);
  QCOMPARE(log.count(QStringLiteral("raise")), 1);
  QCOMPARE(first->state(), QProcess::Running);
}

void ProgramTest::linkThatCannotStartStillOpensTheWindow_data() {
  QTest::addColumn<QStringList>("env");
  QTest::addColumn<QString>("reason");
  const QString missing = QStringLiteral("/nonexistent-quentaris-test");
  QTest::newRow("tty without sysfs") << QStringList{QStringLiteral("QUENTARIS_LINK=tty"),
                                                    QStringLiteral("QUENTARIS_SYSFS_ROOT=") + missing}
                                     << "The sysfs folder " + missing + " does not exist";
  // The temporary folder exists and so passes as sysfs root, which leaves the device folder as the
  // one thing missing.
  QTest::newRow("tty without device folder")
      << QStringList{QStringLiteral("QUENTARIS_LINK=tty"),
                     QStringLiteral("QUENTARIS_SYSFS_ROOT=") + m_Dir.path(),
                     QStringLiteral("QUENTARIS_DEV_ROOT=") + missing}
      << "The device folder " + missing + " does not exist";
}

void ProgramTest::linkThatCannotStartStillOpensTheWindow() {
  QFETCH(QStringList, env);
  QFETCH(QString, reason);
  // With control over stdin the test can close the window of a program that has no visible screen.
  QProcess* p = Start({}, env + QStringList{QStringLiteral("QUENTARIS_INSTANCE_CONTROL=stdin")});
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(QStringLiteral("first")), Generous);
  QCOMPARE(p->state(), QProcess::Running);
  // The user's window closes normally and the program ends as after any run.
  p->write("close\nexit\n");
  QVERIFY(p->waitForFinished(Generous));
  QCOMPARE(p->exitStatus(), QProcess::NormalExit);
  QCOMPARE(p->exitCode(), 0);
  const QString err = QString::fromUtf8(p->readAllStandardError());
  QVERIFY2(err.contains(QStringLiteral("quentaris: ") + reason), qPrintable(err));
}

// The test itself needs no GUI application; the windows live in the child processes.
QTEST_GUILESS_MAIN(ProgramTest)
#include "ProgramTest.moc"
