#include "varko/signal/task.hpp"

#include <array>
#include <atomic>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "varko/base/random.hpp"

namespace varko::signal::detail {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using TK = TimerFired::Kind;

std::atomic<std::size_t> g_subtasks{0};

struct Counted {
  Counted() { ++g_subtasks; }
  ~Counted() { --g_subtasks; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Sub-tasks of one connection or one wait, on the task's own strand. They are
// cancelled together and joined before the task goes on.
class Subtasks {
 public:
  explicit Subtasks(rt::Executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = rt::unbounded<int>();
    done_tx_.emplace(std::move(tx));
    done_rx_.emplace(std::move(rx));
  }
  Subtasks(const Subtasks&) = delete;
  Subtasks& operator=(const Subtasks&) = delete;
  ~Subtasks() { cancel(); }

  void spawn(rt::Task<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    ++live_;
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(),
                                                [done = *done_tx_, signal](std::exception_ptr) mutable {
                                                  done.try_send(0);
                                                }));
  }
  // Called on the task's strand.
  void cancel() {
    for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
  }
  rt::Task<void> join() {
    while (live_ > 0) {
      co_await done_rx_->receive();
      --live_;
    }
    signals_.clear();
  }

 private:
  rt::Executor ex_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
  std::optional<rt::Sender<int>> done_tx_;
  std::optional<rt::Receiver<int>> done_rx_;
  std::size_t live_ = 0;
};

rt::Task<void> reader(std::shared_ptr<WsConnection> ws, rt::Sender<Input> inbox, std::uint64_t conn) {
  Counted counted;
  for (;;) {
    WsMessage m = co_await ws->read();
    const bool last = m.ends();
    inbox.try_send(WsIn{conn, std::move(m)});
    if (last) co_return;
  }
}

// Fires at `first`, then `every` after each firing; a late firing delays the
// next one instead of bunching them.
rt::Task<void> ticker(rt::ClockHandle clock, rt::Instant first, rt::Duration every, TK kind, std::uint64_t token,
                      rt::Sender<Input> inbox) {
  Counted counted;
  rt::Instant next = first;
  for (;;) {
    co_await clock->sleep_until(next);
    inbox.try_send(TimerFired{kind, token});
    next = std::max(next + every, clock->now());
  }
}

rt::Task<void> once(rt::ClockHandle clock, rt::Instant at, TK kind, std::uint64_t token, rt::Sender<Input> inbox) {
  Counted counted;
  co_await clock->sleep_until(at);
  inbox.try_send(TimerFired{kind, token});
}

rt::Task<void> dial(std::shared_ptr<Dialer> dialer, WsUrl url, std::uint64_t token, rt::Sender<Input> inbox) {
  Counted counted;
  auto result = co_await dialer->dial(std::move(url));
  inbox.try_send(Dialed{token, std::move(result)});
}

rt::Task<void> send_close(std::shared_ptr<WsConnection> ws, std::uint64_t token, rt::Sender<Input> inbox) {
  Counted counted;
  co_await ws->close();
  inbox.try_send(Closed{token});
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  if (!random_bytes(b)) return 0;
  std::uint64_t r = 0;
  for (auto x : b) r = (r << 8) | x;
  return r;
}

class Runner {
 public:
  Runner(std::shared_ptr<TaskCore> core, std::shared_ptr<Dialer> dialer, rt::Receiver<Input>& inbox,
         rt::Sender<Input>& self, rt::Executor ex)
      : core_(std::move(core)), dialer_(std::move(dialer)), inbox_(inbox), self_(self), ex_(std::move(ex)),
        clock_(core_->config.timers) {}

  rt::Task<void> run() {
    for (;;) {
      Outcome out = co_await attempt();
      const rt::Instant base = clock_->now();
      AfterEnd plan = after_end(*core_, out, random_u64());
      if (plan.end_task) co_return;
      if (!co_await idle(plan.delay ? std::optional<rt::Instant>(base + *plan.delay) : std::nullopt)) co_return;
    }
  }

 private:
  std::uint64_t token() { return ++tokens_; }

  // The next input: first what was held back during a dial or HELLO.
  rt::Task<Input> next() {
    if (!held_.empty()) {
      Input in = std::move(held_.front());
      held_.pop_front();
      co_return in;
    }
    auto in = co_await inbox_.receive();
    // The task holds a sender of its own inbox, so it never closes under it.
    co_return in ? std::move(*in) : Input(HandlesGone{});
  }

  // Waits between connections: true to dial again, false to end the task.
  rt::Task<bool> idle(std::optional<rt::Instant> until) {
    Subtasks timer(ex_);
    const std::uint64_t tok = token();
    if (until) timer.spawn(once(clock_, *until, TK::IdleDeadline, tok, self_));
    std::optional<bool> result;
    while (!result) {
      Input in = co_await next();
      if (auto* cmd = std::get_if<client::Cmd>(&in)) {
        auto step = idle_command(*core_, std::move(*cmd));
        if (step.kind == IdleStep::Kind::Reconnect) result = true;
        if (step.kind == IdleStep::Kind::End) result = false;
      } else if (std::holds_alternative<HandlesGone>(in)) {
        result = false;
      } else if (auto* t = std::get_if<TimerFired>(&in); t && t->kind == TK::IdleDeadline && t->token == tok) {
        result = true;
      }
    }
    timer.cancel();
    co_await timer.join();
    co_return *result;
  }

  rt::Task<Outcome> attempt() {
    auto url = parse_url(core_->config.url);
    if (!url) {
      spdlog::warn("signaling: configuración no válida err={}", url.error());
      co_return Outcome::lost(text(url.error()));
    }
    // The dial and its 10 s limit report to the inbox; a dial past its limit
    // is cancelled and whatever it still yields is dropped.
    std::optional<Result<std::shared_ptr<WsConnection>, Error>> dialed;
    {
      Subtasks dialing(ex_);
      const std::uint64_t tok = token();
      dialing.spawn(dial(dialer_, std::move(*url), tok, self_));
      dialing.spawn(once(clock_, clock_->now() + 10s, TK::DialDeadline, tok, self_));
      bool timed_out = false;
      while (!dialed && !timed_out) {
        auto in = co_await inbox_.receive();
        if (!in) co_return Outcome::of(Outcome::Kind::Shutdown);
        if (std::holds_alternative<client::Cmd>(*in) || std::holds_alternative<HandlesGone>(*in)) {
          held_.push_back(std::move(*in));
        } else if (auto* d = std::get_if<Dialed>(&*in); d && d->token == tok) {
          dialed.emplace(std::move(d->result));
        } else if (auto* t = std::get_if<TimerFired>(&*in); t && t->kind == TK::DialDeadline && t->token == tok) {
          timed_out = true;
        }
      }
      dialing.cancel();
      if (timed_out) co_return Outcome::lost("conexión: tiempo agotado");
      co_await dialing.join();
    }
    if (!*dialed) co_return Outcome::lost(text(dialed->error()));
    std::shared_ptr<WsConnection> ws = std::move(**dialed);

    const std::uint64_t conn_id = token();
    Connection conn(*core_, clock_->now());
    Subtasks subs(ex_);
    subs.spawn(reader(ws, self_, conn_id));
    Outcome out = co_await connected(conn, *ws, subs, conn_id);

    conn.finish();
    if (out.kind == Outcome::Kind::Shutdown || out.kind == Outcome::Kind::Reconnect) co_await close_briefly(ws);
    ws->abort();
    subs.cancel();
    co_await subs.join();
    core_->hello.send(std::nullopt);
    co_return out;
  }

  // Sends the close message and waits for the service's answer, at most
  // kCloseWait: a service that stays silent must not hold the task (and every
  // command behind it). Commands wait meanwhile.
  rt::Task<void> close_briefly(std::shared_ptr<WsConnection> ws) {
    Subtasks closing(ex_);
    const std::uint64_t tok = token();
    closing.spawn(send_close(ws, tok, self_));
    closing.spawn(once(clock_, clock_->now() + kCloseWait, TK::CloseDeadline, tok, self_));
    for (bool done = false; !done;) {
      auto in = co_await inbox_.receive();
      if (!in) break;
      if (std::holds_alternative<client::Cmd>(*in) || std::holds_alternative<HandlesGone>(*in)) {
        held_.push_back(std::move(*in));
      } else if (auto* c = std::get_if<Closed>(&*in); c && c->token == tok) {
        done = true;
      } else if (auto* t = std::get_if<TimerFired>(&*in); t && t->kind == TK::CloseDeadline && t->token == tok) {
        done = true;
      }
    }
    // Dropping the socket ends a close still under way.
    ws->abort();
    closing.cancel();
    co_await closing.join();
  }

  // HELLO until its answer; commands wait until then. None once connected.
  rt::Task<std::optional<Outcome>> hello(Connection& conn, WsConnection& ws, Subtasks& timer, std::uint64_t conn_id,
                                         rt::Instant& connected_at) {
    std::uint64_t deadline_tok = 0;
    auto send_hello = [&](proto::Bytes frame) -> rt::Task<std::optional<Outcome>> {
      const rt::Instant sent = clock_->now();
      auto w = co_await ws.write(std::move(frame));
      if (!w) co_return Outcome::lost(text(w.error()));
      deadline_tok = token();
      timer.spawn(once(clock_, sent + core_->config.timeout, TK::HelloDeadline, deadline_tok, self_));
      co_return std::nullopt;
    };
    auto first = conn.hello(clock_->now());
    if (!first) co_return Outcome::lost(text(first.error()));
    if (auto failed = co_await send_hello(std::move(*first))) co_return failed;

    for (;;) {
      auto in = co_await inbox_.receive();
      if (!in) co_return Outcome::of(Outcome::Kind::Shutdown);
      if (std::holds_alternative<client::Cmd>(*in) || std::holds_alternative<HandlesGone>(*in)) {
        held_.push_back(std::move(*in));  // taken after HELLO_OK, or by the wait if HELLO fails
      } else if (auto* t = std::get_if<TimerFired>(&*in)) {
        if (t->kind == TK::HelloDeadline && t->token == deadline_tok) co_return Outcome::lost("HELLO: tiempo agotado");
      } else if (auto* w = std::get_if<WsIn>(&*in); w && w->conn == conn_id) {
        connected_at = clock_->now();
        HelloStep step = conn.on_hello_message(w->m, connected_at);
        switch (step.kind) {
          case HelloStep::Kind::Wait: break;
          case HelloStep::Kind::Resend:
            if (auto failed = co_await send_hello(std::move(step.frame))) co_return failed;
            break;
          case HelloStep::Kind::Connected: co_return std::nullopt;
          case HelloStep::Kind::End: co_return std::move(step.outcome);
        }
      }
    }
  }

  rt::Task<Outcome> connected(Connection& conn, WsConnection& ws, Subtasks& subs, std::uint64_t conn_id) {
    rt::Instant serve_start{};
    std::optional<Outcome> refused;
    {
      Subtasks hello_timer(ex_);
      refused = co_await hello(conn, ws, hello_timer, conn_id, serve_start);
      hello_timer.cancel();
      co_await hello_timer.join();
    }
    if (refused) co_return std::move(*refused);

    const rt::Duration p = conn.ping();
    const std::uint64_t ping_tok = token();
    const std::uint64_t house_tok = token();
    subs.spawn(ticker(clock_, serve_start + p, p, TK::Ping, ping_tok, self_));
    subs.spawn(ticker(clock_, serve_start, 1s, TK::Housekeeping, house_tok, self_));

    for (;;) {
      Input in = co_await next();
      const rt::Instant now = clock_->now();
      Step step;
      if (auto* cmd = std::get_if<client::Cmd>(&in)) {
        step = conn.on_command(std::move(*cmd), now);
      } else if (std::holds_alternative<HandlesGone>(in)) {
        step = conn.on_command(client::Shutdown{}, now);
      } else if (auto* w = std::get_if<WsIn>(&in)) {
        if (w->conn != conn_id) continue;
        step = conn.on_message(w->m, now);
      } else if (auto* t = std::get_if<TimerFired>(&in)) {
        if (t->kind == TK::Ping && t->token == ping_tok) {
          step = conn.on_ping_tick(now);
        } else if (t->kind == TK::Housekeeping && t->token == house_tok) {
          step = conn.on_housekeeping(now);
        } else {
          continue;
        }
      }
      for (std::size_t i = 0; i < step.writes.size(); ++i) {
        auto& w = step.writes[i];
        auto written = co_await ws.write(std::move(w.frame));
        if (!written) {
          for (std::size_t k = i; k < step.writes.size(); ++k) {
            if (step.writes[k].done) std::move(*step.writes[k].done).send(err(Error::of(Error::Kind::ConnectionLost)));
          }
          co_return Outcome::lost(text(written.error()));
        }
        if (w.done) std::move(*w.done).send(Result<void, Error>{});
      }
      if (step.end) co_return std::move(*step.end);
    }
  }

  std::shared_ptr<TaskCore> core_;
  std::shared_ptr<Dialer> dialer_;
  rt::Receiver<Input>& inbox_;
  rt::Sender<Input>& self_;
  rt::Executor ex_;
  rt::ClockHandle clock_;
  std::deque<Input> held_;
  std::uint64_t tokens_ = 0;
};

}  // namespace

rt::Task<void> run_task(std::shared_ptr<TaskCore> core, std::shared_ptr<Dialer> dialer, rt::Receiver<Input> inbox,
                        rt::Sender<Input> self) {
  auto ex = co_await asio::this_coro::executor;
  if (!core->guards.executor) core->guards.executor = ex;
  Runner runner(core, std::move(dialer), inbox, self, ex);
  co_await runner.run();
}

std::size_t running_subtasks() { return g_subtasks.load(); }

}  // namespace varko::signal::detail
