// The ICE agent over libnice.
//
// libnice runs its timers and sockets on a GLib main context; this file gives
// it a thread of its own ("varko-ice") and turns its signals into the
// handlers of ice::Agent. Every call into libnice runs on that thread through
// the runtime's LoopBridge (the calling task resumes on its own executor with
// the answer; no runtime thread waits), except sending a datagram, which
// libnice allows from any thread; signals, and so the handlers, fire there
// too, and every handler only pushes into a queue or bumps an atomic. While
// the selected pair is direct (no relay on either side), batches of
// datagrams go out on the pair's socket without libnice, as segmented sends
// (direct_udp.hpp); libnice keeps reading that socket and sends its checks
// and keep-alives on it as before.
//
// The thread owns the GLib objects together with the agent object and lets
// them go when its loop has ended, so that closing an agent never waits for
// its thread. Before that, the loop releases the agent's TURN allocations.
//
// Where libnice cannot be set as the session wants, we come as close as its
// settings allow:
//  - There is no "disconnected after 1.5 s" state and no keep-alive
//    interval. With consent freshness on (RFC 7675) libnice checks the
//    selected pair every 4-6 s and reports FAILED once 10 s pass without
//    consent. The session keeps both itself: the ICE connection sends a
//    keep-alive every 0.5 s and tells the monitor the path is lost after
//    1.5 s without a datagram from the peer (IceShared::watch_path).
//  - What libnice does offer is set: its STUN timing (200 ms first wait,
//    7 retransmissions), binding requests that need an answer as its own
//    keep-alives, and consent freshness.
//  - The failed time-out is libnice's; the 20 s limit of the connect step is
//    kept by the session itself.
//  - libnice takes one STUN server; the ICE set-up gives it the first of the
//    list that answers (stun_probe.hpp).
//  - There are no per-type waits before a pair is accepted (server-reflexive
//    0.2 s, peer-reflexive 0.5 s, relay 1 s): libnice orders pairs by
//    priority and nominates the best pair that works, host pairs first.
//  - libnice never refuses a restart while gathering, and a restart keeps the
//    local candidates: after it, gather() announces them again so that the
//    peer learns them under the new generation.
//  - libnice 0.1.21 aborts the process when a check it sent before the
//    component failed is answered afterwards on a nominated pair: it then
//    steps from failed straight to connected, a change its own state check
//    refuses. A restart keeps the old selected pair and its consent timer, so
//    a side that follows the peer's restart while that pair still has consent
//    sees it run out a moment later, with the new generation's checks on
//    their way. So on every failed state the agent drops its checks at once
//    (see drop_checks()); the monitor then restarts as it would have anyway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <pthread.h>
#include <mutex>
#include <thread>

#include <nice/agent.h>
#include <nice/interfaces.h>
#include <spdlog/spdlog.h>

#include "direct_udp.hpp"
#include "varko/base/secret.hpp"
#include "varko/rt/loop_bridge.hpp"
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

std::atomic<std::size_t> g_agent_threads{0};

constexpr guint kComponent = 1;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Closing: how often a TURN server is asked to release an allocation (with
// the 200 ms first wait, the agent gives up after 0.8 s), and how long the
// loop waits for that at most.
constexpr guint kReleaseTries = 3;
constexpr guint kCloseLimitMs = 1000;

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

// Arguments of the coroutines below are built as named objects first: GCC 12
// destroys a class-type temporary made inside a co_await expression twice.

// Owners of the GLib references the agent's loop uses.
struct GObjectUnref {
  void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* p) const { if (p) g_main_loop_unref(p); }
};
struct MainContextUnref {
  void operator()(GMainContext* p) const { if (p) g_main_context_unref(p); }
};
struct SourceUnref {
  void operator()(GSource* p) const { g_source_unref(p); }
};
struct PtrArrayUnref {
  void operator()(GPtrArray* p) const { g_ptr_array_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct CandidateFree {
  void operator()(NiceCandidate* c) const { nice_candidate_free(c); }
};
struct StringListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_free); }
};
struct CandidateListFree {
  void operator()(GSList* l) const { g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(&nice_candidate_free)); }
};
using GText = std::unique_ptr<gchar, GFree>;
using SocketArray = std::unique_ptr<GPtrArray, PtrArrayUnref>;

// What the agent's thread and the agent object share: the GLib context, its
// loop, the libnice agent, the bridge and the handlers. Signals get a plain
// pointer to it; they only fire on the loop's thread, which holds a share
// until its loop has ended and the signals are disconnected.
struct NiceLoop {
  std::unique_ptr<GMainContext, MainContextUnref> ctx{g_main_context_new()};
  std::unique_ptr<GMainLoop, MainLoopUnref> loop{g_main_loop_new(ctx.get(), FALSE)};
  std::unique_ptr<NiceAgent, GObjectUnref> agent;
  guint stream = 0;
  rt::LoopBridge bridge{[this] { wake(); }};
  std::atomic<bool> closed{false};
  std::atomic<bool> gathered{false};
  std::atomic<bool> armed{false};  // handlers set; released by gather()
  Agent::CandidateHandler cand_h;
  Agent::StateHandler state_h;
  Agent::PairHandler pair_h;
  Agent::ReceiveHandler recv_h;
  mutable std::mutex pair_mu;  // over `pair` and `direct`, held only to read or set them
  std::optional<SelectedPair> pair;
  // The selected pair's own socket while neither side of it is a relay: the
  // session's datagrams go out there directly (see direct_udp.hpp).
  std::shared_ptr<DirectUdp> direct;
  // The peer's credentials the agent has now; only the loop's thread uses it.
  std::optional<Credentials> remote_creds;

  NiceLoop(const NiceLoop&) = delete;
  NiceLoop& operator=(const NiceLoop&) = delete;
  explicit NiceLoop(bool controlling, bool relay_only) {
    agent.reset(nice_agent_new_full(
        ctx.get(), NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
    g_object_set(agent.get(), "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "ice-udp", TRUE, "keepalive-conncheck", TRUE, "force-relay", relay_only ? TRUE : FALSE,
                 "stun-initial-timeout", 200u, "stun-max-retransmissions", 7u, nullptr);
  }

  // Asks the loop to run the bridge's calls: an idle source of our own, since
  // g_main_context_invoke would run them right here while the loop's thread
  // does not own the context yet.
  void wake() {
    std::unique_ptr<GSource, SourceUnref> idle(g_idle_source_new());
    g_source_set_callback(idle.get(), [](gpointer p) -> gboolean {
      static_cast<NiceLoop*>(p)->bridge.drain();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(idle.get(), ctx.get());  // the context holds its own reference
  }

  bool live() const { return armed.load(std::memory_order_acquire) && !closed; }

  // The loop's thread. It ends when close() has quit the loop; what was
  // handed over meanwhile still runs, then the thread lets its share go.
  static void run(std::shared_ptr<NiceLoop> self) {
    pthread_setname_np(pthread_self(), "varko-ice");
    GMainContext* ctx = self->ctx.get();
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(self->loop.get());
    self->bridge.finish();
    // The agent's own timers can stay due for ever, so the turns of the
    // context that pick up late hand-overs are bounded.
    for (int turn = 0; turn < 64 && g_main_context_pending(ctx); ++turn) g_main_context_iteration(ctx, FALSE);
    g_main_context_pop_thread_default(ctx);
    self.reset();
    g_agent_threads.fetch_sub(1, std::memory_order_acq_rel);
  }

  // On the loop's thread: no signal reaches us after this. The agent then
  // asks its TURN servers to release its allocations (each asked at most
  // three times, 0.8 s in all, however long the agent's own checks may
  // wait), and the loop ends once they answered or gave up, or at the
  // latest after kCloseLimit; a relay would otherwise keep every allocation
  // until it expires.
  void shutdown() {
    {
      std::lock_guard lock(pair_mu);
      direct.reset();
    }
    g_signal_handlers_disconnect_by_data(agent.get(), this);
    if (stream) nice_agent_attach_recv(agent.get(), stream, kComponent, ctx.get(), nullptr, nullptr);
    g_object_set(agent.get(), "stun-max-retransmissions", kReleaseTries, nullptr);
    nice_agent_close_async(agent.get(), &NiceLoop::quit_loop, this);
    std::unique_ptr<GSource, SourceUnref> limit(g_timeout_source_new(kCloseLimitMs));
    g_source_set_callback(limit.get(), [](gpointer p) -> gboolean {
      quit_loop(nullptr, nullptr, p);
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(limit.get(), ctx.get());
  }
  // Runs only while the loop's thread holds its share (the loop, or the
  // bounded turns after it).
  static void quit_loop(GObject*, GAsyncResult*, gpointer self) {
    g_main_loop_quit(static_cast<NiceLoop*>(self)->loop.get());
  }

  Result<void, TransportError> configure(const AgentConfig& cfg) {
    // Local addresses: the configured ones, or every interface address of
    // the enabled families (loopback only when asked for).
    std::vector<std::string> locals = cfg.local_addresses;
    if (locals.empty()) {
      std::unique_ptr<GList, StringListFree> ips(nice_interfaces_get_local_ips(cfg.include_loopback ? TRUE : FALSE));
      for (GList* i = ips.get(); i; i = i->next) {
        std::string ip(static_cast<char*>(i->data));
        if (cfg.ipv6 || ip.find(':') == std::string::npos) locals.push_back(ip);
      }
    }
    for (const auto& ip : locals) {
      NiceAddress a;
      nice_address_init(&a);
      if (!nice_address_set_from_string(&a, ip.c_str())) {
        return err(TransportError::agent("dirección local inválida: " + ip));
      }
      if (!nice_agent_add_local_address(agent.get(), &a)) {
        return err(TransportError::agent("dirección local rechazada: " + ip));
      }
    }

    stream = nice_agent_add_stream(agent.get(), 1);
    if (stream == 0) return err(TransportError::agent("no se pudo crear el flujo ICE"));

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
        g_object_set(agent.get(), "stun-server", ip->c_str(), "stun-server-port", guint{u.port}, nullptr);
        have_stun = true;
      } else if (u.scheme == AgentUrl::Scheme::Turn && u.transport == AgentUrl::Transport::Udp) {
        if (!nice_agent_set_relay_info(agent.get(), stream, kComponent, ip->c_str(), u.port, u.username.c_str(),
                                       u.password.c_str(), NICE_RELAY_TYPE_TURN_UDP))
          return err(TransportError::agent("servidor TURN rechazado"));
      }
    }

    g_signal_connect(agent.get(), "new-candidate-full", G_CALLBACK(&NiceLoop::sig_candidate), this);
    g_signal_connect(agent.get(), "candidate-gathering-done", G_CALLBACK(&NiceLoop::sig_gathering_done), this);
    g_signal_connect(agent.get(), "component-state-changed", G_CALLBACK(&NiceLoop::sig_state), this);
    g_signal_connect(agent.get(), "new-selected-pair-full", G_CALLBACK(&NiceLoop::sig_pair), this);
    if (!nice_agent_attach_recv(agent.get(), stream, kComponent, ctx.get(), &NiceLoop::on_recv, this))
      return err(TransportError::agent("no se pudo recibir del flujo ICE"));
    return {};
  }

  Credentials local_credentials() {
    gchar* ufrag_raw = nullptr;
    gchar* pwd_raw = nullptr;
    Credentials c;
    const bool got = nice_agent_get_local_credentials(agent.get(), stream, &ufrag_raw, &pwd_raw);
    GText ufrag(ufrag_raw);
    GText pwd(pwd_raw);
    if (got && ufrag && pwd) {
      c.ufrag = ufrag.get();
      c.pwd = pwd.get();
    }
    if (pwd) wipe(pwd.get(), std::strlen(pwd.get()));
    return c;
  }

  Result<void, TransportError> gather() {
    if (closed) return err(TransportError::agent("agente cerrado"));
    // The handlers were set before this; from here on the agent's thread
    // may call them.
    armed.store(true, std::memory_order_release);
    if (!gathered.exchange(true)) {
      if (!nice_agent_gather_candidates(agent.get(), stream)) {
        return err(TransportError::agent("no se pudieron reunir candidatos"));
      }
      return {};
    }
    // After a restart libnice keeps its local candidates: announce them again.
    std::unique_ptr<GSList, CandidateListFree> cands(nice_agent_get_local_candidates(agent.get(), stream, kComponent));
    for (GSList* i = cands.get(); i; i = i->next) emit_candidate(static_cast<NiceCandidate*>(i->data));
    return {};
  }

  Result<void, TransportError> set_remote_credentials(const Credentials& c) {
    if (closed) return err(TransportError::agent("agente cerrado"));
    if (!nice_agent_set_remote_credentials(agent.get(), stream, c.ufrag.c_str(), c.pwd.c_str()))
      return err(TransportError::agent("credenciales remotas rechazadas"));
    remote_creds = c;
    return {};
  }

  Result<void, CandidateRefusal> add_remote_candidate(const std::string& text) {
    if (closed) return err(CandidateRefusal{false, "agente cerrado"});
    std::unique_ptr<NiceCandidate, CandidateFree> c(
        nice_agent_parse_remote_candidate_sdp(agent.get(), stream, text.c_str()));
    if (!c) return err(CandidateRefusal{true, "texto de candidato no reconocido"});
    GSList one{c.get(), nullptr};
    const int added = nice_agent_set_remote_candidates(agent.get(), stream, kComponent, &one);
    if (added != 1) return err(CandidateRefusal{false, "el agente no lo aceptó"});
    return {};
  }

  Result<void, TransportError> restart() {
    if (closed) return err(TransportError::agent("agente cerrado"));
    if (!nice_agent_restart_stream(agent.get(), stream)) return err(TransportError::agent("reinicio rechazado"));
    remote_creds.reset();
    drop_pair();
    return {};
  }

  // On the loop's thread, right after the component failed: ends every
  // check in flight, so that none can be answered while the component is
  // failed (libnice 0.1.21 aborts on that). A restart of the stream is
  // libnice's only way to drop them; both sides' credentials are put back,
  // so the peer sees no change and its own checks still reach us. The
  // remote candidates go with the checks; the monitor's restart brings new
  // ones.
  void drop_checks() {
    if (closed || stream == 0) return;
    Credentials local = local_credentials();
    if (local.ufrag.empty() || local.pwd.empty()) return;
    if (nice_agent_restart_stream(agent.get(), stream)) {
      if (!nice_agent_set_local_credentials(agent.get(), stream, local.ufrag.c_str(), local.pwd.c_str()))
        spdlog::warn("no se pudieron conservar las credenciales ICE locales");
      if (remote_creds && !nice_agent_set_remote_credentials(agent.get(), stream, remote_creds->ufrag.c_str(),
                                                             remote_creds->pwd.c_str()))
        spdlog::warn("no se pudieron conservar las credenciales ICE del par");
    }
    wipe(local.pwd.data(), local.pwd.size());
  }

  // On the loop's thread: the agent's selected pair now, with its socket for
  // direct sending when it is a direct pair over UDP.
  void take_selected_pair() {
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    std::optional<SelectedPair> p;
    std::shared_ptr<DirectUdp> d;
    if (nice_agent_get_selected_pair(agent.get(), stream, kComponent, &l, &r) && l && r) {
      p = SelectedPair{map_type(l->type), map_type(r->type), addr_text(l->addr), addr_text(r->addr)};
      if (!p->relayed() && l->transport == NICE_CANDIDATE_TRANSPORT_UDP) d = open_direct(r->addr);
    }
    std::lock_guard lock(pair_mu);
    pair = std::move(p);
    direct = std::move(d);
  }

  // After a failure or a restart: no pair, and nothing sent directly.
  void drop_pair() {
    std::lock_guard lock(pair_mu);
    pair.reset();
    direct.reset();
  }

  std::shared_ptr<DirectUdp> open_direct(const NiceAddress& remote) {
    std::unique_ptr<GSocket, GObjectUnref> socket(nice_agent_get_selected_socket(agent.get(), stream, kComponent));
    if (!socket || g_socket_get_socket_type(socket.get()) != G_SOCKET_TYPE_DATAGRAM) return nullptr;
    sockaddr_storage to{};
    nice_address_copy_to_sockaddr(&remote, reinterpret_cast<sockaddr*>(&to));
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) return nullptr;
    const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A descriptor of our own: it stays valid whatever libnice does with its.
    const int fd = fcntl(g_socket_get_fd(socket.get()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_shared<DirectUdp>(fd, to, len);
  }

  std::vector<std::string> local_socket_addresses() {
    std::vector<std::string> out;
    SocketArray socks(nice_agent_get_sockets(agent.get(), stream, kComponent));
    if (!socks) return out;
    for (guint i = 0; i < socks->len; ++i) {
      auto* s = static_cast<GSocket*>(g_ptr_array_index(socks.get(), i));
      if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) continue;
      std::unique_ptr<GSocketAddress, GObjectUnref> sa(g_socket_get_local_address(s, nullptr));
      if (!sa) continue;
      if (G_IS_INET_SOCKET_ADDRESS(sa.get())) {
        auto* isa = G_INET_SOCKET_ADDRESS(sa.get());
        GText ip(g_inet_address_to_string(g_inet_socket_address_get_address(isa)));
        std::string text(ip.get());
        if (text.find(':') != std::string::npos) text = "[" + text + "]";
        out.push_back(text + ":" + std::to_string(g_inet_socket_address_get_port(isa)));
      }
    }
    return out;
  }

  void emit_candidate(NiceCandidate* c) {
    if (!live() || !cand_h) return;
    GText sdp(nice_agent_generate_local_candidate_sdp(agent.get(), c));
    if (!sdp) return;
    cand_h(std::string(sdp.get()));
  }

  void enlarge_buffers() {
    SocketArray socks(nice_agent_get_sockets(agent.get(), stream, kComponent));
    if (!socks) return;
    for (guint i = 0; i < socks->len; ++i) {
      auto* s = static_cast<GSocket*>(g_ptr_array_index(socks.get(), i));
      if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) continue;
      const int fd = g_socket_get_fd(s);
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        spdlog::debug("no se pudo agrandar la cola de recepción UDP error={}", std::strerror(errno));
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        spdlog::debug("no se pudo agrandar la cola de envío UDP error={}", std::strerror(errno));
    }
  }

  static void sig_candidate(NiceAgent*, NiceCandidate* c, gpointer self_ptr) {
    auto* self = static_cast<NiceLoop*>(self_ptr);
    if (!self->live()) return;
    if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP) self->enlarge_buffers();
    self->emit_candidate(c);
  }
  static void sig_gathering_done(NiceAgent*, guint, gpointer self_ptr) {
    auto* self = static_cast<NiceLoop*>(self_ptr);
    if (self->live() && self->cand_h) self->cand_h(std::nullopt);
  }
  static void sig_state(NiceAgent*, guint, guint, guint state, gpointer self_ptr) {
    auto* self = static_cast<NiceLoop*>(self_ptr);
    if (state == NICE_COMPONENT_STATE_FAILED) self->drop_pair();
    if (self->live() && self->state_h) self->state_h(map_state(state));
    // libnice emits its signals once it has let its lock go. A failed state
    // from one of its timers (consent running out) arrives here before the
    // loop turns to another source, so no answer is read in between.
    if (state == NICE_COMPONENT_STATE_FAILED) self->drop_checks();
  }
  static void sig_pair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self_ptr) {
    auto* self = static_cast<NiceLoop*>(self_ptr);
    self->take_selected_pair();
    if (self->live() && self->pair_h) self->pair_h();
  }
  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self_ptr) {
    auto* self = static_cast<NiceLoop*>(self_ptr);
    if (self->live() && self->recv_h) self->recv_h(ByteView(reinterpret_cast<const std::uint8_t*>(buf), len));
  }
};

class NiceAgentImpl final : public Agent {
 public:
  explicit NiceAgentImpl(const AgentConfig& cfg)
      : controlling_(cfg.controlling), loop_(std::make_shared<NiceLoop>(cfg.controlling, cfg.relay_only)) {
    // Calls handed over before the loop turns wait in the bridge.
    g_agent_threads.fetch_add(1, std::memory_order_acq_rel);
    std::thread(&NiceLoop::run, loop_).detach();
  }
  ~NiceAgentImpl() override { close(); }
  NiceAgentImpl(const NiceAgentImpl&) = delete;
  NiceAgentImpl& operator=(const NiceAgentImpl&) = delete;

  rt::Task<Result<void, TransportError>> configure(AgentConfig cfg) {
    auto l = loop_;
    auto call = [l, cfg = std::move(cfg)] { return l->configure(cfg); };
    co_return co_await l->bridge.call(std::move(call));
  }

  void on_candidate(CandidateHandler h) override { loop_->cand_h = std::move(h); }
  void on_state(StateHandler h) override { loop_->state_h = std::move(h); }
  void on_selected_pair(PairHandler h) override { loop_->pair_h = std::move(h); }
  void on_receive(ReceiveHandler h) override { loop_->recv_h = std::move(h); }
  bool controlling() const override { return controlling_; }

  rt::Task<Credentials> local_credentials() override {
    auto l = loop_;
    auto call = [l] { return l->local_credentials(); };
    co_return co_await l->bridge.call(std::move(call));
  }
  rt::Task<Result<void, TransportError>> gather() override {
    auto l = loop_;
    auto call = [l] { return l->gather(); };
    co_return co_await l->bridge.call(std::move(call));
  }
  rt::Task<Result<void, TransportError>> set_remote_credentials(Credentials c) override {
    auto l = loop_;
    auto call = [l, c = std::move(c)] { return l->set_remote_credentials(c); };
    co_return co_await l->bridge.call(std::move(call));
  }
  rt::Task<Result<void, CandidateRefusal>> add_remote_candidate(std::string text) override {
    auto l = loop_;
    auto call = [l, t = std::move(text)] { return l->add_remote_candidate(t); };
    co_return co_await l->bridge.call(std::move(call));
  }
  rt::Task<Result<void, TransportError>> restart() override {
    auto l = loop_;
    auto call = [l] { return l->restart(); };
    co_return co_await l->bridge.call(std::move(call));
  }
  rt::Task<std::vector<std::string>> local_socket_addresses() override {
    auto l = loop_;
    auto call = [l] { return l->local_socket_addresses(); };
    co_return co_await l->bridge.call(std::move(call));
  }

  Result<void, TransportError> send(ByteView d) override {
    if (loop_->closed) return err(TransportError::agent("agente cerrado"));
    const gint n = nice_agent_send(loop_->agent.get(), loop_->stream, kComponent, static_cast<guint>(d.size()),
                                   reinterpret_cast<const gchar*>(d.data()));
    if (n < 0 || static_cast<std::size_t>(n) != d.size()) return err(TransportError::agent("envío no aceptado"));
    return {};
  }

  // On a direct pair, segmented sends on its own socket; otherwise one
  // nice_agent_send_messages_nonblocking, which reaches the socket as one
  // sendmmsg.
  std::size_t send_batch(std::span<const ByteView> datagrams) override {
    if (loop_->closed || datagrams.empty()) return 0;
    std::shared_ptr<DirectUdp> direct;
    {
      std::lock_guard lock(loop_->pair_mu);
      direct = loop_->direct;
    }
    if (direct && direct->usable()) {
      if (auto sent = direct->send_batch(datagrams)) return *sent;
    }
    constexpr std::size_t kMax = 64;
    std::array<GOutputVector, kMax> vecs{};
    std::array<NiceOutputMessage, kMax> msgs{};
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
      const std::size_t n = std::min(kMax, datagrams.size() - sent);
      for (std::size_t i = 0; i < n; ++i) {
        vecs[i] = GOutputVector{datagrams[sent + i].data(), datagrams[sent + i].size()};
        msgs[i] = NiceOutputMessage{&vecs[i], 1};
      }
      const gint r = nice_agent_send_messages_nonblocking(loop_->agent.get(), loop_->stream, kComponent, msgs.data(),
                                                          static_cast<guint>(n), nullptr, nullptr);
      if (r <= 0) break;
      sent += static_cast<std::size_t>(r);
      if (static_cast<std::size_t>(r) < n) break;
    }
    return sent;
  }

  std::optional<SelectedPair> selected_pair() override {
    std::lock_guard lock(loop_->pair_mu);
    return loop_->pair;
  }

  void close() override {
    if (loop_->closed.exchange(true)) return;
    if (loop_->state_h) loop_->state_h(ConnState::Closed);
    // Handlers and the receive source are detached on the agent's own
    // thread, which then ends its loop and lets the GLib objects go.
    loop_->bridge.post([l = loop_] { l->shutdown(); });
  }

 private:
  bool controlling_;
  std::shared_ptr<NiceLoop> loop_;
};

}  // namespace

rt::Task<Result<AgentHandle, TransportError>> make_nice_agent(AgentConfig config) {
  auto agent = std::make_shared<NiceAgentImpl>(config);
  if (auto r = co_await agent->configure(std::move(config)); !r) co_return err(std::move(r).error());
  co_return AgentHandle(std::move(agent));
}

std::size_t running_agent_threads() { return g_agent_threads.load(std::memory_order_acquire); }

}  // namespace varko::transport::ice
