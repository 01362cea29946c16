// Cuts the control socket's byte stream into lines at LF, CR LF or CR. A
// line longer than the bound is skipped up to its line end and reported
// once; reading goes on after it. Bytes are looked at once: the scan goes on
// where the last read stopped.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <functional>

namespace varko::app {

class SeparadorDeLineas {
 public:
  // The sidecar's own bound on one line.
  static constexpr std::size_t kMaxLinea = 8 * 1024 * 1024;

  // `linea` gets each complete line without its end; `demasiadoLarga` is
  // called once for each line over the bound.
  SeparadorDeLineas(std::function<void(QByteArrayView)> linea, std::function<void()> demasiadoLarga,
                    std::size_t maximo = kMaxLinea);

  void add(QByteArrayView bytes);
  // Bytes of the unfinished line kept (never more than the bound).
  std::size_t pendientes() const { return static_cast<std::size_t>(parcial_.size()); }

 private:
  std::function<void(QByteArrayView)> linea_;
  std::function<void()> demasiadoLarga_;
  std::size_t maximo_;
  QByteArray parcial_;
  bool saltando_ = false;  // inside a line over the bound
  bool trasCR_ = false;    // the last byte was a CR: an LF right after it ends nothing
};

}  // namespace varko::app
