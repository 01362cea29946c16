#include "varko/agent/awake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace varko::agent::awake {

Result<int, Refusal> hold() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return err(Refusal{r, {}});
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep", "varko", "equipo disponible para acceso remoto",
                         "block");
  Refusal refusal{r, {}};
  int held = -1;
  if (r >= 0) {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor: keep a copy of our own.
    if (r >= 0) held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r >= 0 && held < 0) r = -errno;
    refusal.code = r;
  } else if (sd_bus_error_is_set(&error) && error.message != nullptr) {
    refusal.err = error.message;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (held < 0) return err(std::move(refusal));
  return held;
}

void release(int held) {
  if (held >= 0) ::close(held);
}

}  // namespace varko::agent::awake
