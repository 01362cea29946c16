// A sidecar's two sockets served inside the test, with a stand-in program
// for its process, and a wait that runs the event loop until a condition
// holds.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace varko::app::testing {

// Runs the event loop until `cond` holds or `ms` passed; whether it held.
inline bool hasta(const std::function<bool()>& cond, int ms = 20000) {
  QDeadlineTimer plazo(ms);
  while (!cond()) {
    if (plazo.hasExpired()) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// A program that ignores its arguments: `cuerpo` is its shell text.
inline QString programa(const QTemporaryDir& dir, const char* nombre, const char* cuerpo) {
  const QString ruta = dir.filePath(QString::fromUtf8(nombre));
  QFile f(ruta);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write("#!/bin/sh\n");
  f.write(cuerpo);
  f.write("\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return ruta;
}

class FakeSidecar {
 public:
  explicit FakeSidecar(const QString& carpeta)
      : escucha_(escuchar(carpeta + "/control.sock")), escuchaVideo_(escuchar(carpeta + "/video.sock")) {}
  FakeSidecar(const FakeSidecar&) = delete;
  FakeSidecar& operator=(const FakeSidecar&) = delete;
  ~FakeSidecar() {
    for (int fd : {escucha_, escuchaVideo_, control_, video_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool aceptado() {
    if (control_ < 0) control_ = ::accept4(escucha_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (video_ < 0) video_ = ::accept4(escuchaVideo_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return control_ >= 0 && video_ >= 0;
  }
  // Everything the app wrote so far.
  const std::string& recibido() {
    char buf[65536];
    for (;;) {
      const auto n = ::recv(control_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      recibido_.append(buf, static_cast<std::size_t>(n));
    }
    return recibido_;
  }
  bool contiene(const std::string& s) { return recibido().find(s) != std::string::npos; }
  void escribir(const std::string& bytes) { enviar(control_, bytes.data(), bytes.size()); }
  void video(const QByteArray& bytes) { enviar(video_, bytes.constData(), static_cast<std::size_t>(bytes.size())); }
  // Whether the app closed its side of the video socket.
  bool videoCerrado() {
    char c;
    const auto n = ::recv(video_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  void cerrarControl() {
    ::close(control_);
    control_ = -1;
  }

 private:
  static int escuchar(const QString& ruta) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = ruta.toUtf8();
    std::memcpy(a.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    return fd;
  }
  // Writes it all, letting the app's loop read meanwhile.
  static void enviar(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const auto k = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        p += k;
        n -= static_cast<std::size_t>(k);
      } else if (k < 0 && errno != EAGAIN) {
        return;
      } else {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
    }
  }

  int escucha_ = -1;
  int escuchaVideo_ = -1;
  int control_ = -1;
  int video_ = -1;
  std::string recibido_;
};

}  // namespace varko::app::testing
