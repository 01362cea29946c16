// What the engine's errors and close causes show.
#include <gtest/gtest.h>

#include "varko/core/error.hpp"

namespace varko::core {
namespace {

TEST(CoreErrorText, EachKindShowsItsText) {
  using K = CoreError::Kind;
  const std::pair<CoreError, std::string> cases[] = {
      {CoreError::of_reregister(ReregisterCause::KeyRejected), "hace falta registrar este equipo de nuevo: KeyRejected"},
      {CoreError::of_server({"TargetOffline", 30}), "el servidor no lo admite: TargetOffline"},
      {CoreError::wrapping(K::Signal, "el cliente se detuvo"), "el cliente se detuvo"},
      {CoreError::of(K::UnknownSession), "sesión desconocida"},
      {CoreError::of(K::CoreStopped), "el núcleo se detuvo"},
      {CoreError::of(K::LoginRequired), "hace falta iniciar sesión"},
      {CoreError::of(K::NotHost), "este equipo no está configurado como host"},
      {CoreError::of_io("No such file or directory"), "E/S: No such file or directory"},
      {CoreError::of_video(VideoError::source("x")), "fuente de vídeo: x"},
      {CoreError::of_transport(transport::TransportError::of(transport::TransportError::Kind::Timeout,
                                                             "escritura en un stream")),
       "tiempo agotado: escritura en un stream"},
      {CoreError::of_viewer(peer::viewer::ViewerError{peer::viewer::kNotActive}),
       "operación no permitida ahora: sesión no activa"},
      {CoreError::session_ended(CloseCause::peer_closed("bye")), "la sesión terminó: PeerClosed(\"bye\")"},
      {CoreError::of_file(FileError::of(FileError::Kind::BadName)), "el nombre del archivo no es válido"},
      {CoreError::of_api(api::ApiError::rejected(api::UnattendedRejection::RoleForbidden)),
       "acceso sin aprobación rechazado: tu rol en la organización no permite cambiar el acceso sin aprobación"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(text(e), want);
  EXPECT_EQ(CoreError::of_server({"TargetOffline", 30}).notice.retry_after_s, 30u);
}

// The errors underneath stay readable: the file error and the service's
// refusal of unattended access, not just their texts.
TEST(CoreErrorText, KeepsWhatTheProgramsNeed) {
  const auto file = CoreError::of_file(FileError{FileError::Kind::OverQuota, 10, {}});
  EXPECT_EQ(file.file.code(), "quota");
  EXPECT_EQ(file.file.limit_mb, 10u);
  const auto refused = CoreError::of_api(api::ApiError::rejected(api::UnattendedRejection::SessionNotBound));
  EXPECT_EQ(refused.unattended, std::optional(api::UnattendedRejection::SessionNotBound));
  EXPECT_FALSE(CoreError::of_api(api::ApiError::of(api::ApiError::Kind::NonceRejected)).unattended);
}

TEST(OutputCause, ReasonsMapExactly) {
  const std::pair<const char*, CloseCause> cases[] = {
      {"lease", CloseCause::lease_expired()},     {"duration", CloseCause::duration()},
      {"bye", CloseCause::peer_closed("bye")},    {"Bye", CloseCause::local("Bye")},
      {"", CloseCause::local("")},                {"version", CloseCause::error("version")},
      {"protocol", CloseCause::error("protocol")}, {"local", CloseCause::local("local")},
  };
  for (const auto& [reason, want] : cases) EXPECT_EQ(output_cause(reason), want) << '"' << reason << '"';
}

// The printable form of a cause: its variant, then the text in quotes with a
// backslash before every quote and backslash it holds.
TEST(CloseCauseText, QuotesAndBackslashesAreEscaped) {
  const std::pair<CloseCause, std::string> cases[] = {
      {CloseCause::lease_expired(), "LeaseExpired"},
      {CloseCause::peer_closed("gone"), R"(PeerClosed("gone"))"},
      {CloseCause::local(""), R"(Local(""))"},
      {CloseCause::server_ended(R"(dijo "no")"), R"(ServerEnded("dijo \"no\""))"},
      {CloseCause::error(R"(C:\tmp\)"), R"(Error("C:\\tmp\\"))"},
      {CloseCause::transport(R"(\")"), R"(Transport("\\\""))"},
  };
  for (const auto& [cause, want] : cases) EXPECT_EQ(to_string(cause), want) << want;
}

TEST(PathKindText, LivenessForms) {
  EXPECT_EQ(path_text(PathKind::Direct), "p2p");
  EXPECT_EQ(path_text(PathKind::Relay), "relay");
  EXPECT_EQ(path_text(PathKind::Unknown), "none");
}

}  // namespace
}  // namespace varko::core
