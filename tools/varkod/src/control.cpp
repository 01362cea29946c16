// The control task and the operations of request.json.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "varko/agent/control.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/core/state_files.hpp"

namespace varko::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kCycle = 300ms;
constexpr auto kPairingPoll = 2s;
constexpr std::size_t kMinPasswordChars = 8;

// Unicode scalar values of valid UTF-8 text (what JSON strings hold).
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool cancelled(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == boost::asio::error::operation_aborted;
}

class Operations {
 public:
  explicit Operations(Control& c) : c_(c), poll_at_(c.clock->now()), save_at_(c.clock->now()) {}

  rt::Task<void> handle(Request r) {
    answer_.reset();
    const std::string op = r.op;
    if (op == "pair_start") {
      co_await pair_start();
    } else if (op == "pair_accept") {
      co_await pair_accept(std::move(r));
    } else if (op == "pair_reject") {
      co_await pair_reject();
    } else if (op == "set_password") {
      co_await set_password(std::move(r));
    } else if (op == "ask_permissions") {
      ask_permissions();
    } else if (op == "end_session") {
      end_session(r);
      co_return;  // never answered
    } else {
      log("petición desconocida: " + op);
      answer_ = "unknown_request";
    }
    c_.shared->update([&](StatusFile& s) {
      s.request_id = r.id;
      s.request_error = answer_;
    });
  }

  // A cycle without a request: the issued code's status every 2 s, and an
  // enrolment that could not be stored written again.
  rt::Task<void> idle() {
    const auto now = c_.clock->now();
    if (unsaved_org_ && now - save_at_ >= kPairingPoll) {
      save_at_ = now;
      co_await save_again();
    }
    const bool polled = c_.shared->with([](StatusFile& s) {
      return s.pairing && (s.pairing->state == "waiting" || s.pairing->state == "claimed");
    });
    if (!polled || now - poll_at_ < kPairingPoll) co_return;
    poll_at_ = now;
    auto claim = co_await c_.core.pairing_status();
    if (!claim) co_return;
    c_.shared->update([&](StatusFile& s) {
      if (!s.pairing) return;
      auto& p = *s.pairing;
      if (const auto* w = std::get_if<core::pairing_claim::Waiting>(&*claim)) {
        p.state = "waiting";
        p.exp = w->exp;
        p.org.reset();
        p.org_name.reset();
        p.by.reset();
      } else if (const auto* cl = std::get_if<core::pairing_claim::Claimed>(&*claim)) {
        p.state = "claimed";
        p.exp = cl->exp;
        p.org = cl->org;
        p.org_name = cl->org_name;
        p.by = cl->by;
      } else {
        p = PairingView{"expired", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      }
    });
  }

 private:
  void log(const std::string& line) { (*c_.log)(line); }

  // The access password checked, stored when it is new, opened, and
  // installed in the engine; else the answer code.
  rt::Task<Result<void, std::string>> password_step(std::optional<peer::Password> password, bool required) {
    if (!password && required) co_return err(std::string("password_missing"));
    if (password && chars(password->view()) < kMinPasswordChars) co_return err(std::string("password_too_short"));
    std::optional<Result<std::optional<core::PasswordGuardHandle>, core::CoreError>> opened;
    try {
      // Named, not a lambda made inside the co_await: GCC 12 destroys such a
      // lambda's captures twice.
      auto open_store = [data = c_.data, pw = std::move(password)]() mutable {
        auto r = core::enroll::open_unattended_password(data, std::move(pw));
        pw.reset();
        return std::optional(std::move(r));
      };
      auto opening = rt::run_blocking(c_.blocking, std::move(open_store));
      opened = co_await std::move(opening);
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      co_return err(std::string("internal"));
    }
    if (!opened) co_return err(std::string("internal"));
    if (!*opened) co_return err(std::string("password_invalid"));
    if (!opened->value()) co_return err(std::string("password_missing"));
    c_.core.set_host(core::HostConfig{c_.hub, *opened->value()});
    co_return Result<void, std::string>{};
  }

  rt::Task<void> set_password(Request r) {
    auto step = co_await password_step(std::move(r.password), true);
    if (!step) {
      log(fmt::format("no se cambió la contraseña de acceso ({})", step.error()));
      answer_ = step.error();
      co_return;
    }
    c_.core.end_password_sessions();
    log("contraseña de acceso cambiada desde el instalador");
    c_.shared->update([](StatusFile& s) { s.has_password = true; });
  }

  void ask_permissions() {
    // Asking is probing again: the status task publishes what it finds.
    (void)c_.probe->take([shared = c_.shared] { shared->notify(); });
    log("permisos del escritorio pedidos");
  }

  void end_session(const Request& r) {
    const std::string sid = r.session.value_or("");
    auto ended = c_.core.end_session(sid);
    if (ended) {
      log(fmt::format("sesión {} cortada desde este equipo", sid));
    } else {
      log("no se cortó la sesión pedida: " + core::text(ended.error()));
    }
  }

  rt::Task<void> pair_start() {
    auto issued = co_await c_.core.pairing_code();
    poll_at_ = c_.clock->now();
    if (issued) {
      log("emparejamiento: código emitido");
      c_.shared->update([&](StatusFile& s) {
        s.pairing = PairingView{"waiting", issued->code, issued->exp, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt};
      });
      co_return;
    }
    log("emparejamiento: no se pudo pedir el código: " + core::text(issued.error()));
    answer_ = pairing_error(issued.error());
    c_.shared->update([&](StatusFile& s) {
      s.pairing = PairingView{"error", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, answer_};
    });
  }

  void pairing_failed(std::string code) {
    log(fmt::format("emparejamiento: no se completó ({})", code));
    answer_ = code;
    c_.shared->update([&](StatusFile& s) {
      PairingView p = s.pairing.value_or(PairingView{});
      p.state = "error";
      p.code.reset();
      p.error = code;
      s.pairing = std::move(p);
    });
  }

  rt::Task<void> pair_accept(Request r) {
    const bool given = r.password.has_value();
    auto step = co_await password_step(std::move(r.password), false);
    if (!step) {
      pairing_failed(step.error());
      co_return;
    }
    // The password in force is published at once, and sessions let in by
    // the one it replaced end, whatever the service answers next.
    if (given) c_.core.end_password_sessions();
    c_.shared->update([](StatusFile& s) { s.has_password = true; });
    auto accepted = co_await c_.core.pairing_accept(r.org.value_or(""));
    if (!accepted) {
      pairing_failed(pairing_error(accepted.error()));
      co_return;
    }
    const std::string org = accepted->paired.org;
    log("emparejamiento: equipo unido a org=" + org);
    std::optional<std::string> warning;
    if (accepted->unsaved) {
      warning = "no se pudo guardar el emparejamiento: " + core::text(*accepted->unsaved);
      unsaved_org_ = org;
      save_at_ = c_.clock->now();
    } else {
      unsaved_org_.reset();
    }
    c_.shared->update([&](StatusFile& s) {
      s.enrollment = fmt::format("org={} desatendido=true", org);
      s.unattended = true;
      s.has_password = true;
      s.enroll_rejected.reset();
      s.error = warning;
      s.pairing = PairingView{"done",         std::nullopt, 0, std::nullopt, accepted->paired.org_name,
                              std::nullopt, std::nullopt};
    });
  }

  // Until it lands: the device counts as enrolled only while the file says so.
  rt::Task<void> save_again() {
    auto save = [data = c_.data, dev = c_.core.dev_id(), org = *unsaved_org_] {
      return core::enroll::save_paired(data, dev, org).ok();
    };
    auto saving = rt::run_blocking(c_.blocking, std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) co_return;
    log("emparejamiento guardado org=" + *unsaved_org_);
    unsaved_org_.reset();
    c_.shared->update([](StatusFile& s) {
      if (s.error && s.error->rfind("no se pudo guardar el emparejamiento", 0) == 0) s.error.reset();
    });
  }

  rt::Task<void> pair_reject() {
    auto told = co_await c_.core.pairing_reject();
    if (!told) log("emparejamiento: no se pudo avisar del rechazo: " + core::text(told.error()));
    log("emparejamiento: rechazado en el equipo");
    c_.shared->update([](StatusFile& s) { s.pairing.reset(); });
  }

  Control& c_;
  std::optional<std::string> answer_;
  rt::Instant poll_at_;
  rt::Instant save_at_;
  std::optional<std::string> unsaved_org_;
};

}  // namespace

std::string pairing_error(const core::CoreError& e) {
  if (e.kind == core::CoreError::Kind::Api && e.enroll) return std::string(api::code(*e.enroll));
  return "network";
}

rt::Task<void> control_task(Control c) {
  Operations ops(c);
  // A request left from before this process started is dropped unanswered;
  // one written since (while the engine started) is carried out.
  std::optional<Request> next;
  if (auto first = take_request(c.data); first && first->written_ns >= c.started_ns) next = std::move(first->request);
  for (;;) {
    if (!next) {
      co_await c.clock->sleep_for(kCycle);
      if (auto taken = take_request(c.data)) next = std::move(taken->request);
    }
    if (next) {
      Request r = std::move(*next);
      next.reset();
      co_await ops.handle(std::move(r));
      continue;
    }
    co_await ops.idle();
  }
}

}  // namespace varko::agent
