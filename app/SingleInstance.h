// One instance per user: an abstract-namespace local socket as the marker, "raise" as the request.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <map>
#include <memory>
#include <string>

namespace quentaris {

// "QUENTARIS " (German slot 0) plus the user id; tag separates test runs from a running program.
QString InstanceName(const QString& tag = {});

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    First,        // this process holds the marker
    Unprotected,  // no marker could be made; run without single-instance protection
    Second,       // another instance of this user runs and was asked to come to the front
  };

  explicit TSingleInstance(QString name, QObject* parent = nullptr);
  ~TSingleInstance() override;
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Takes the marker, or asks the instance that holds it to come to the front.
  Outcome Acquire();

  // Gives the marker up while the process goes on (its window is gone, its threads are still ending), so a
  // start in that time opens a window instead of asking this one to come to the front.
  void Release();

 signals:
  // A second start of the same user asked this instance to come to the front.
  void RaiseRequested();

 private:
  struct TPeer {
    std::unique_ptr<QSocketNotifier> Notifier;
    std::string Pending;
  };
  void OnConnection();
  void OnPeerReadable(int fd);
  void DropPeerLater(int fd);
  void ClosePeer(int fd);

  QString m_Name;
  int m_Listener = -1;
  std::unique_ptr<QSocketNotifier> m_ListenNotifier;
  std::map<int, TPeer> m_Peers;
};

// The user id of the process at the other end of a connected local socket; -1 when unknown.
long PeerUid(qintptr descriptor);

}  // namespace quentaris
