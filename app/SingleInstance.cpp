// The single-instance marker and the request to come to the front.
#include "SingleInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QPointer>

#include "ULanguage.h"

namespace quentaris {

namespace {

constexpr int ConnectMs = 2000;
const QByteArray RaiseRequest = QByteArrayLiteral("raise\n");

}  // namespace

QString InstanceName(const QString& tag) {
  // Slot 0 reads the same in every table; the German one names the marker. The user id keeps it per user.
  return QString::fromStdU16String(std::u16string(CapL(1031, 0))) + QString::number(getuid()) + tag;
}

long PeerUid(qintptr descriptor) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (descriptor < 0 || getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return -1;
  }
  return static_cast<long>(cred.uid);
}

TSingleInstance::TSingleInstance(QString name, QObject* parent) : QObject(parent), m_Name(std::move(name)) {
  // An abstract socket has no file: the kernel drops the name the moment the holder dies.
  m_Server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
  connect(&m_Server, &QLocalServer::newConnection, this, &TSingleInstance::OnConnection);
}

TSingleInstance::Outcome TSingleInstance::Acquire() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_Server.listen(m_Name)) return Outcome::First;
    if (m_Server.serverError() != QAbstractSocket::AddressInUseError) return Outcome::Unprotected;

    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(m_Name);
    if (!socket.waitForConnected(ConnectMs)) continue;  // the holder just ended: try to take the name
    // Abstract names carry no permissions; a holder of another user must not keep this user out.
    if (PeerUid(socket.socketDescriptor()) != static_cast<long>(getuid())) return Outcome::Unprotected;
    socket.write(RaiseRequest);
    socket.waitForBytesWritten(ConnectMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(ConnectMs);
    return Outcome::Second;
  }
  return Outcome::Unprotected;
}

void TSingleInstance::Release() {
  // Closing the server drops the abstract name at once; requests still queued are answered by nobody,
  // which is right: there is no window left to raise.
  m_Server.close();
}

void TSingleInstance::OnConnection() {
  while (QLocalSocket* socket = m_Server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (PeerUid(socket->socketDescriptor()) != static_cast<long>(getuid())) {
      socket->abort();
      continue;
    }
    QPointer<QLocalSocket> guard(socket);
    auto consume = [this, guard] {
      if (!guard) return;
      while (guard->canReadLine()) {
        if (guard->readLine() == RaiseRequest) emit RaiseRequested();
      }
    };
    connect(socket, &QLocalSocket::readyRead, this, consume);
    consume();
  }
}

}  // namespace quentaris
