// The single-instance marker and the request to come to the front, on plain sockets: the program's window
// then needs no network library, whose loading alone took a noticeable share of the start-up.
#include "SingleInstance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <QTimer>

#include "ULanguage.h"

namespace quentaris {

namespace {

constexpr int ConnectMs = 2000;
constexpr std::string_view RaiseRequest = "raise\n";
// A peer that sends more than a few requests' worth without a line end is not one of ours.
constexpr std::size_t MaxPending = 256;

// The abstract address of name: a leading zero byte, then the name's bytes, no terminator (as Qt's local
// sockets spell it, so instances of earlier versions and this one find each other).
bool AbstractAddress(const QString& name, sockaddr_un& addr, socklen_t& len) {
  const QByteArray bytes = name.toUtf8();
  if (static_cast<std::size_t>(bytes.size()) + 1 > sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(bytes.size()));
  return true;
}

// Waits until fd is ready for events or the time is up; false on time-out or error.
bool WaitReady(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (events | POLLHUP)) != 0;
}

// Connects to the holder of the name; -1 when nobody holds it (any more) or the connection did not come.
int ConnectTo(const sockaddr_un& addr, socklen_t len) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
  if (errno == EAGAIN || errno == EINPROGRESS) {
    // The holder's backlog is full: it is busy, not gone; give it the time a Qt socket would.
    int error = 0;
    socklen_t errorLen = sizeof(error);
    if (WaitReady(fd, POLLOUT, ConnectMs) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) == 0 &&
        error == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitReady(fd, POLLOUT, ConnectMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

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

TSingleInstance::TSingleInstance(QString name, QObject* parent) : QObject(parent), m_Name(std::move(name)) {}

TSingleInstance::~TSingleInstance() {
  Release();
}

TSingleInstance::Outcome TSingleInstance::Acquire() {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!AbstractAddress(m_Name, addr, len)) return Outcome::Unprotected;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An abstract socket has no file: the kernel drops the name the moment the holder dies.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Outcome::Unprotected;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
      m_Listener = fd;
      m_ListenNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      connect(m_ListenNotifier.get(), &QSocketNotifier::activated, this, &TSingleInstance::OnConnection);
      return Outcome::First;
    }
    const int bindError = errno;
    ::close(fd);
    if (bindError != EADDRINUSE) return Outcome::Unprotected;

    const int peer = ConnectTo(addr, len);
    if (peer < 0) continue;  // the holder just ended: try to take the name
    // Abstract names carry no permissions; a holder of another user must not keep this user out.
    if (PeerUid(peer) != static_cast<long>(getuid())) {
      ::close(peer);
      return Outcome::Unprotected;
    }
    SendAll(peer, RaiseRequest);
    ::close(peer);
    return Outcome::Second;
  }
  return Outcome::Unprotected;
}

void TSingleInstance::Release() {
  // Closing the listener drops the abstract name at once; requests still queued are answered by nobody,
  // which is right: there is no window left to raise.
  m_ListenNotifier.reset();
  if (m_Listener >= 0) {
    ::close(m_Listener);
    m_Listener = -1;
  }
  while (!m_Peers.empty()) ClosePeer(m_Peers.begin()->first);
}

void TSingleInstance::OnConnection() {
  for (;;) {
    const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN: all taken; anything else: tried again at the next notice
    if (PeerUid(fd) != static_cast<long>(getuid())) {
      ::close(fd);
      continue;
    }
    TPeer& peer = m_Peers[fd];
    peer.Notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(peer.Notifier.get(), &QSocketNotifier::activated, this, [this, fd] { OnPeerReadable(fd); });
    OnPeerReadable(fd);
  }
}

void TSingleInstance::OnPeerReadable(int fd) {
  const auto it = m_Peers.find(fd);
  if (it == m_Peers.end()) return;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      DropPeerLater(fd);  // the asking process has said all it had to say
      return;
    }
    it->second.Pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = it->second.Pending.find('\n')) != std::string::npos) {
      const bool raise = std::string_view(it->second.Pending).substr(0, end + 1) == RaiseRequest;
      it->second.Pending.erase(0, end + 1);
      if (raise) emit RaiseRequested();
      // The handler may have ended this instance's listening; the peer went with it.
      if (m_Peers.find(fd) == m_Peers.end()) return;
    }
    if (it->second.Pending.size() > MaxPending) {
      DropPeerLater(fd);
      return;
    }
  }
}

void TSingleInstance::DropPeerLater(int fd) {
  // Called from the peer's own notifier, which must not be deleted while it signals.
  m_Peers.at(fd).Notifier->setEnabled(false);
  QTimer::singleShot(0, this, [this, fd] { ClosePeer(fd); });
}

void TSingleInstance::ClosePeer(int fd) {
  const auto it = m_Peers.find(fd);
  if (it == m_Peers.end()) return;
  it->second.Notifier.reset();
  ::close(fd);
  m_Peers.erase(it);
}

}  // namespace quentaris
