// The ICE agent over libnice.
//
// libnice runs its timers and sockets on a GLib main context; this file gives
// it a thread of its own ("varko-ice") and turns its signals into the
// handlers of ice::Agent. Every call into libnice runs on that thread (the
// caller waits for its short answer), except sending a datagram, which
// libnice allows from any thread; signals, and so the handlers, fire there
// too, and every handler only pushes into a queue or bumps an atomic.
//
// Where libnice cannot be set as the session wants, we come as close as its
// settings allow:
//  - There is no "disconnected after 1.5 s" state. With consent freshness on
//    (RFC 7675) libnice checks the selected pair every 4-6 s and reports
//    FAILED once 10 s pass without consent; that is the loss signal the
//    monitor acts upon. The keep-alive interval is libnice's own, not 0.5 s.
//  - The failed time-out is libnice's; the 20 s limit of the connect step is
//    kept by the session itself.
//  - There are no per-type waits before a pair is accepted (server-reflexive
//    0.2 s, peer-reflexive 0.5 s, relay 1 s): libnice orders pairs by
//    priority and nominates the best pair that works, host pairs first.
//  - libnice never refuses a restart while gathering, and a restart keeps the
//    local candidates: after it, gather() announces them again so that the
//    peer learns them under the new generation.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <pthread.h>
#include <mutex>
#include <thread>

#include <nice/agent.h>
#include <nice/interfaces.h>
#include <spdlog/spdlog.h>

#include "varko/transport/ice_agent.hpp"

namespace varko::transport::ice {

std::string_view state_name(ConnState s) noexcept {
  switch (s) {
    case ConnState::New: return "new";
    case ConnState::Checking: return "checking";
    case ConnState::Connected: return "connected";
    case ConnState::Completed: return "completed";
    case ConnState::Disconnected: return "disconnected";
    case ConnState::Failed: return "failed";
    case ConnState::Closed: return "closed";
  }
  return "?";
}

namespace {

constexpr guint kComponent = 1;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

ConnState map_state(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_DISCONNECTED: return ConnState::Disconnected;
    case NICE_COMPONENT_STATE_GATHERING: return ConnState::New;
    case NICE_COMPONENT_STATE_CONNECTING: return ConnState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED: return ConnState::Connected;
    case NICE_COMPONENT_STATE_READY: return ConnState::Completed;
    default: return ConnState::Failed;
  }
}

CandidateType map_type(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::PeerReflexive;
    default: return CandidateType::Relay;
  }
}

std::string addr_text(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  std::string ip(buf);
  if (nice_address_ip_version(&a) == 6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(nice_address_get_port(&a));
}

// libnice takes server addresses as IP literals; the ICE set-up has already
// resolved names, so this only checks and normalises a literal (it never
// asks the resolver).
std::optional<std::string> resolve(const std::string& host, bool ipv6) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::optional<std::string> out;
  for (auto* p = res; p && !out; p = p->ai_next) {
    if (p->ai_family == AF_INET)
      out = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6 && ipv6)
      out = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
  }
  freeaddrinfo(res);
  return out;
}

class NiceAgentImpl final : public Agent {
 public:
  explicit NiceAgentImpl(const AgentConfig& cfg) : controlling_(cfg.controlling) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    agent_ = nice_agent_new_full(
        ctx_, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    g_object_set(agent_, "controlling-mode", cfg.controlling ? TRUE : FALSE, "upnp", FALSE,
                 "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE, "force-relay",
                 cfg.relay_only ? TRUE : FALSE, "stun-initial-timeout", 200u,
                 "stun-max-retransmissions", 7u, nullptr);
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
      pthread_setname_np(pthread_self(), "varko-ice");
      g_main_context_push_thread_default(ctx_);
      // Known to run only once the loop turns, so that a quit cannot be lost.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(idle, [](gpointer p) -> gboolean {
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      }, &running, nullptr);
      g_source_attach(idle, ctx_);
      g_source_unref(idle);
      g_main_loop_run(loop_);
      loop_ended_ = true;
      // Calls that were queued while the loop stopped still get an answer.
      // The agent's own timers can stay due for ever, so the turns of the
      // context that pick up late hand-overs are bounded.
      run_calls(this);
      for (int turn = 0; turn < 64 && g_main_context_pending(ctx_); ++turn) g_main_context_iteration(ctx_, FALSE);
      run_calls(this);
      g_main_context_pop_thread_default(ctx_);
    });
    started.wait();
  }

  // Runs f on the agent's own thread and waits for its result, so that
  // libnice and GLib are only ever driven from that thread (its signals,
  // and so our handlers, fire there too). Inline when already there or when
  // the loop has ended.
  template <class F>
  auto on_loop(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (g_main_context_is_owner(ctx_) || loop_ended_.load()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    {
      // The calls go through a queue of our own, so that race checkers,
      // which do not see inside GLib, see the hand-over too.
      std::lock_guard lock(calls_mu_);
      calls_.push_back([task] { (*task)(); });
    }
    g_main_context_invoke(ctx_, &NiceAgentImpl::run_calls, this);
    return result.get();
  }

  static gboolean run_calls(gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(self->calls_mu_);
        if (self->calls_.empty()) break;
        call = std::move(self->calls_.front());
        self->calls_.pop_front();
      }
      call();
    }
    return G_SOURCE_REMOVE;
  }

  ~NiceAgentImpl() override {
    close();
    if (thread_.joinable()) thread_.join();
    // The loop no longer runs: the agent can go from this thread.
    g_object_unref(agent_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  Result<void, Error> configure(const AgentConfig& cfg) {
    // Local addresses: the configured ones, or every interface address of
    // the enabled families (loopback only when asked for).
    std::vector<std::string> locals = cfg.local_addresses;
    if (locals.empty()) {
      GList* ips = nice_interfaces_get_local_ips(cfg.include_loopback ? TRUE : FALSE);
      for (GList* i = ips; i; i = i->next) {
        std::string ip(static_cast<char*>(i->data));
        if (cfg.ipv6 || ip.find(':') == std::string::npos) locals.push_back(ip);
      }
      g_list_free_full(ips, g_free);
    }
    for (const auto& ip : locals) {
      NiceAddress a;
      nice_address_init(&a);
      if (!nice_address_set_from_string(&a, ip.c_str()))
        return err(Error::agent("dirección local inválida: " + ip));
      if (!nice_agent_add_local_address(agent_, &a))
        return err(Error::agent("dirección local rechazada: " + ip));
    }

    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0) return err(Error::agent("no se pudo crear el flujo ICE"));

    bool have_stun = false;
    for (const auto& u : cfg.urls) {
      auto ip = resolve(u.host, cfg.ipv6);
      if (!ip) {
        spdlog::warn("servidor ICE sin dirección; se omite host={}", u.host);
        continue;
      }
      if (u.scheme == AgentUrl::Scheme::Stun) {
        // libnice takes one STUN server: the first one.
        if (have_stun) continue;
        g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port", guint{u.port}, nullptr);
        have_stun = true;
      } else if (u.scheme == AgentUrl::Scheme::Turn && u.transport == AgentUrl::Transport::Udp) {
        if (!nice_agent_set_relay_info(agent_, stream_, kComponent, ip->c_str(), u.port,
                                       u.username.c_str(), u.password.c_str(),
                                       NICE_RELAY_TYPE_TURN_UDP))
          return err(Error::agent("servidor TURN rechazado"));
      }
    }

    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&NiceAgentImpl::sig_candidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&NiceAgentImpl::sig_gathering_done), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&NiceAgentImpl::sig_state), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&NiceAgentImpl::sig_pair), this);
    if (!nice_agent_attach_recv(agent_, stream_, kComponent, ctx_, &NiceAgentImpl::on_recv, this))
      return err(Error::agent("no se pudo recibir del flujo ICE"));
    return {};
  }

  void on_candidate(CandidateHandler h) override { cand_h_ = std::move(h); }
  void on_state(StateHandler h) override { state_h_ = std::move(h); }
  void on_selected_pair(PairHandler h) override { pair_h_ = std::move(h); }
  void on_receive(ReceiveHandler h) override { recv_h_ = std::move(h); }
  bool controlling() const override { return controlling_; }

  Credentials local_credentials() override {
    return on_loop([&] { return local_credentials_here(); });
  }
  Credentials local_credentials_here() {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    Credentials c;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
      c.ufrag = ufrag;
      c.pwd = pwd;
    }
    g_free(ufrag);
    if (pwd) {
      std::memset(pwd, 0, std::strlen(pwd));
      g_free(pwd);
    }
    return c;
  }

  Result<void, Error> gather() override {
    return on_loop([&] { return gather_here(); });
  }
  Result<void, Error> gather_here() {
    if (closed_) return err(Error::agent("agente cerrado"));
    // The handlers were set before this; from here on the agent's thread
    // may call them.
    armed_.store(true, std::memory_order_release);
    if (!gathered_.exchange(true)) {
      if (!nice_agent_gather_candidates(agent_, stream_))
        return err(Error::agent("no se pudieron reunir candidatos"));
      return {};
    }
    // After a restart libnice keeps its local candidates: announce them again.
    GSList* cands = nice_agent_get_local_candidates(agent_, stream_, kComponent);
    for (GSList* i = cands; i; i = i->next) emit_candidate(static_cast<NiceCandidate*>(i->data));
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return {};
  }

  Result<void, Error> set_remote_credentials(const Credentials& c) override {
    return on_loop([&] { return set_remote_credentials_here(c); });
  }
  Result<void, Error> set_remote_credentials_here(const Credentials& c) {
    if (!nice_agent_set_remote_credentials(agent_, stream_, c.ufrag.c_str(), c.pwd.c_str()))
      return err(Error::agent("credenciales remotas rechazadas"));
    return {};
  }

  Result<void, CandidateRefusal> add_remote_candidate(std::string_view text) override {
    return on_loop([&] { return add_remote_candidate_here(text); });
  }
  Result<void, CandidateRefusal> add_remote_candidate_here(std::string_view text) {
    std::string t(text);
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, t.c_str());
    if (!c) return err(CandidateRefusal{true, "texto de candidato no reconocido"});
    GSList one{c, nullptr};
    const int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, &one);
    nice_candidate_free(c);
    if (added != 1) return err(CandidateRefusal{false, "el agente no lo aceptó"});
    return {};
  }

  Result<void, Error> restart() override {
    return on_loop([&] { return restart_here(); });
  }
  Result<void, Error> restart_here() {
    if (closed_) return err(Error::agent("agente cerrado"));
    if (!nice_agent_restart_stream(agent_, stream_)) return err(Error::agent("reinicio rechazado"));
    return {};
  }

  Result<void, Error> send(ByteView d) override {
    if (closed_) return err(Error::agent("agente cerrado"));
    const gint n = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                                   reinterpret_cast<const gchar*>(d.data()));
    if (n < 0 || static_cast<std::size_t>(n) != d.size()) return err(Error::agent("envío no aceptado"));
    return {};
  }

  std::optional<SelectedPair> selected_pair() override {
    return on_loop([&] { return selected_pair_here(); });
  }
  std::optional<SelectedPair> selected_pair_here() {
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &l, &r) || !l || !r)
      return std::nullopt;
    return SelectedPair{map_type(l->type), map_type(r->type), addr_text(l->addr), addr_text(r->addr)};
  }

  std::vector<std::string> local_socket_addresses() override {
    return on_loop([&] { return local_socket_addresses_here(); });
  }
  std::vector<std::string> local_socket_addresses_here() {
    std::vector<std::string> out;
    GPtrArray* socks = nice_agent_get_sockets(agent_, stream_, kComponent);
    if (!socks) return out;
    for (guint i = 0; i < socks->len; ++i) {
      auto* s = static_cast<GSocket*>(g_ptr_array_index(socks, i));
      if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) continue;
      GSocketAddress* sa = g_socket_get_local_address(s, nullptr);
      if (!sa) continue;
      if (G_IS_INET_SOCKET_ADDRESS(sa)) {
        auto* isa = G_INET_SOCKET_ADDRESS(sa);
        gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(isa));
        std::string text(ip);
        g_free(ip);
        if (text.find(':') != std::string::npos) text = "[" + text + "]";
        out.push_back(text + ":" + std::to_string(g_inet_socket_address_get_port(isa)));
      }
      g_object_unref(sa);
    }
    g_ptr_array_unref(socks);
    return out;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (state_h_) state_h_(ConnState::Closed);
    // Handlers and the receive source are detached on the agent's own
    // thread, which then ends its loop; the agent object goes with us.
    g_main_context_invoke(ctx_, &NiceAgentImpl::shutdown_on_loop, this);
  }

 private:
  static gboolean shutdown_on_loop(gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    g_signal_handlers_disconnect_by_data(self->agent_, self);
    if (self->stream_) nice_agent_attach_recv(self->agent_, self->stream_, kComponent, self->ctx_, nullptr, nullptr);
    g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }

  bool live() const { return armed_.load(std::memory_order_acquire) && !closed_; }

  void emit_candidate(NiceCandidate* c) {
    if (!live() || !cand_h_) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (!sdp) return;
    std::string text(sdp);
    g_free(sdp);
    cand_h_(std::move(text));
  }

  void enlarge_buffers() {
    GPtrArray* socks = nice_agent_get_sockets(agent_, stream_, kComponent);
    if (!socks) return;
    for (guint i = 0; i < socks->len; ++i) {
      auto* s = static_cast<GSocket*>(g_ptr_array_index(socks, i));
      if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) continue;
      const int fd = g_socket_get_fd(s);
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        spdlog::debug("no se pudo agrandar la cola de recepción UDP error={}", std::strerror(errno));
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        spdlog::debug("no se pudo agrandar la cola de envío UDP error={}", std::strerror(errno));
    }
    g_ptr_array_unref(socks);
  }

  static void sig_candidate(NiceAgent*, NiceCandidate* c, gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    if (!self->live()) return;
    if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP) self->enlarge_buffers();
    self->emit_candidate(c);
  }
  static void sig_gathering_done(NiceAgent*, guint, gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    if (self->live() && self->cand_h_) self->cand_h_(std::nullopt);
  }
  static void sig_state(NiceAgent*, guint, guint, guint state, gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    if (self->live() && self->state_h_) self->state_h_(map_state(state));
  }
  static void sig_pair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    if (self->live() && self->pair_h_) self->pair_h_();
  }
  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self_ptr) {
    auto* self = static_cast<NiceAgentImpl*>(self_ptr);
    if (self->live() && self->recv_h_) self->recv_h_(ByteView(reinterpret_cast<const std::uint8_t*>(buf), len));
  }

  bool controlling_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gathered_{false};
  std::atomic<bool> armed_{false};  // handlers set; released by gather()
  std::atomic<bool> loop_ended_{false};
  std::mutex calls_mu_;  // over calls_, held only to push or pop
  std::deque<std::function<void()>> calls_;
  CandidateHandler cand_h_;
  StateHandler state_h_;
  PairHandler pair_h_;
  ReceiveHandler recv_h_;
};

}  // namespace

Result<AgentHandle, Error> make_nice_agent(const AgentConfig& config) {
  auto agent = std::make_shared<NiceAgentImpl>(config);
  VARKO_TRY_VOID(agent->on_loop([&] { return agent->configure(config); }));
  return AgentHandle(std::move(agent));
}

}  // namespace varko::transport::ice
