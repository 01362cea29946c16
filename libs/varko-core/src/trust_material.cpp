#include "varko/core/trust_material.hpp"

#include <spdlog/spdlog.h>

#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/proto/key_ring.hpp"

namespace varko::core {
namespace {

// A list names every revoked key and device of the service; well below what
// one answer of the service may carry.
constexpr std::uint64_t kMaxTrustFile = 4 * 1024 * 1024;

constexpr std::string_view kManifestWarning = "no se pudo descargar el manifiesto de claves";
constexpr std::string_view kCrlWarning = "no se pudo descargar la CRL";

// "trust.json": the two documents in base64url and the list's ETag.
struct StoredTrust {
  std::optional<std::string> manifest;
  std::optional<std::string> crl;
  std::optional<std::string> crl_etag;
  static constexpr auto fields() {
    return std::tuple{field("manifest", &StoredTrust::manifest), field("crl", &StoredTrust::crl),
                      field("crl_etag", &StoredTrust::crl_etag)};
  }
};

std::optional<std::string> etag_of(const api::Resp& r) {
  auto h = r.header("ETag");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  for (char c : v) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

Result<api::Resp, api::ApiError> checked(Result<api::Resp, api::ApiError> r) {
  if (!r) return err(std::move(r).error());
  return std::move(*r).ok();
}

// The kept documents, applied before anything is fetched; what no longer
// verifies is dropped from `kept`.
void restore(signal::SharedKeyRing& ring, KeptTrust& kept, std::uint64_t now) {
  if (kept.manifest) {
    auto whole = ring.write([&](proto::KeyRing& k) { return k.apply_manifest(*kept.manifest, now); });
    if (!whole) {
      auto revocations = ring.write([&](proto::KeyRing& k) { return k.apply_revocations(*kept.manifest); });
      if (revocations) {
        spdlog::warn("manifiesto guardado no aplicable; se usan las claves embebidas, menos las que revoca err={}",
                     proto::text(whole.error()));
      } else {
        spdlog::warn("manifiesto guardado no verificable; se descarta y se usan las claves embebidas err={}",
                     proto::text(revocations.error()));
        kept.manifest.reset();
      }
    }
  }
  if (kept.crl) {
    auto applied = ring.write([&](proto::KeyRing& k) { return k.apply_crl(*kept.crl, now); });
    if (!applied) {
      spdlog::warn("CRL guardada no válida; se descarta err={}", proto::text(applied.error()));
      kept.crl.reset();
      kept.etag.reset();
    }
  }
}

rt::Task<void> fetch_manifest(api::ApiClient& api, signal::SharedKeyRing& ring, KeptTrust& kept,
                              const UnixNow& now) {
  api::Call call;
  call.path = "/v1/keys/manifest";
  auto sent = co_await api.send(call);
  auto answer = checked(std::move(sent));
  if (!answer) {
    spdlog::warn("{} err={}", kManifestWarning, api::text(answer.error()));
    co_return;
  }
  auto applied = ring.write([&](proto::KeyRing& k) { return k.apply_manifest(answer->body, now()); });
  if (!applied) {
    spdlog::warn("{} err={}", kManifestWarning, proto::text(applied.error()));
    co_return;
  }
  kept.manifest = std::move(answer->body);
}

rt::Task<void> fetch_crl(api::ApiClient& api, signal::SharedKeyRing& ring, KeptTrust& kept, const UnixNow& now) {
  api::Call call;
  call.path = "/v1/crl";
  if (kept.etag) call.headers.emplace_back("If-None-Match", "\"" + *kept.etag + "\"");
  auto sent = co_await api.send(call);
  if (sent && sent->status == 304) co_return;
  auto answer = checked(std::move(sent));
  if (!answer) {
    spdlog::warn("{} err={}", kCrlWarning, api::text(answer.error()));
    co_return;
  }
  auto etag = etag_of(*answer);
  auto applied = ring.write([&](proto::KeyRing& k) { return k.apply_crl(answer->body, now()); });
  if (!applied) {
    spdlog::warn("{} err={}", kCrlWarning, proto::text(applied.error()));
    co_return;
  }
  kept.crl = std::move(answer->body);
  kept.etag = std::move(etag);
}

}  // namespace

KeptTrust load_trust(const std::filesystem::path& state_dir) {
  auto bytes = fs::read_file(state_dir / kTrustFile, kMaxTrustFile);
  if (!bytes) return {};
  json::ReadOptions o;
  o.open_records = true;
  auto stored = json::read<StoredTrust>(as_text(*bytes), o);
  if (!stored) return {};
  KeptTrust kept;
  if (stored->manifest) kept.manifest = base64url_decode(*stored->manifest);
  if (stored->crl) kept.crl = base64url_decode(*stored->crl);
  if (kept.crl) kept.etag = std::move(stored->crl_etag);
  return kept;
}

Result<void, CoreError> save_trust(const std::filesystem::path& state_dir, const KeptTrust& kept) {
  StoredTrust stored;
  if (kept.manifest) stored.manifest = base64url_encode(*kept.manifest);
  if (kept.crl) stored.crl = base64url_encode(*kept.crl);
  if (kept.crl) stored.crl_etag = kept.etag;
  const std::string text = json::to_text(stored);
  return enroll::write_private(state_dir / kTrustFile, as_bytes(text));
}

rt::Task<void> bring_trust_up_to_date(api::ApiClient& api, signal::SharedKeyRing& ring,
                                      const std::filesystem::path& state_dir, KeptTrust& kept, UnixNow now) {
  const KeptTrust before = kept;
  restore(ring, kept, now());
  const bool restored_changed = kept != before;
  const auto manifest_before = kept.manifest;
  co_await fetch_manifest(api, ring, kept, now);
  const bool manifest_changed = kept.manifest != manifest_before;
  const auto crl_before = kept.crl;
  const auto etag_before = kept.etag;
  co_await fetch_crl(api, ring, kept, now);
  const bool crl_changed = kept.crl != crl_before || kept.etag != etag_before;
  if (!restored_changed && !manifest_changed && !crl_changed) co_return;
  if (auto r = save_trust(state_dir, kept); !r) {
    // Told with the warning of the step whose change could not be kept.
    spdlog::warn("{} err={}", crl_changed && !manifest_changed ? kCrlWarning : kManifestWarning, text(r.error()));
  }
}

}  // namespace varko::core
