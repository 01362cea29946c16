#include "varko/sidecar/event.hpp"

#include <gtest/gtest.h>

#include "varko/sidecar/error.hpp"

namespace varko::sidecar {
namespace {

std::string line(Event e) {
  auto r = encode_event(e);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

TEST(Events, ExactForms) {
  DeviceStatus dev;
  dev.display_id = DisplayId{1234567};
  dev.dev_id = "dv_x";
  dev.online = true;
  dev.allow = true;
  dev.ready = false;  // written from "reason" alone
  DeviceStatus blocked = dev;
  blocked.reason = "capture_failed";
  blocked.detail = "sin pantalla";
  blocked.no_control = "no_accessibility";
  blocked.access = AccessStatus{true, AccessMode::View, "role_forbidden"};

  FileStatus quota = FileStatus::failed("f1", "quota", "demasiado");
  quota.limit_mb = 100;
  FileStatus progress{"f2", FileState::Progress, "a.txt", 10, 20, {}, {}, {}};

  ev::Stats stats{"s", 1000, "direct", 250, 1, 2, 30, 4000, 1000, 30, 30, 1920, 1080};
  ev::Stats no_path{"s", 5, {}, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}};

  const std::pair<Event, const char*> rows[] = {
      {Event{ev::State{{}, {}, "online"}}, R"({"event":"state","state":"online"})"},
      {Event{ev::State{"app1", "sid9", "active direct"}}, R"({"event":"state","session":"app1","sid":"sid9","state":"active direct"})"},
      {Event{ev::Frames{"s", 18446744073709551615u}}, R"({"event":"frames","session":"s","n":18446744073709551615})"},
      {Event{ev::Api{7, 404, "{\"e\":1}", {}}}, R"({"event":"api","id":7,"status":404,"body":"{\"e\":1}"})"},
      {Event{ev::Api{8, {}, {}, "network"}}, R"({"event":"api","id":8,"error":"network"})"},
      {Event{ev::Clipboard{"s", "a\nb\"c\\\x01"}}, R"({"event":"clipboard","session":"s","text":"a\nb\"c\\\u0001"})"},
      {Event::coded(std::nullopt, std::nullopt, "sólo"), R"({"event":"error","message":"sólo"})"},
      {Event::coded(std::nullopt, "bad_command", "orden ilegible"),
       R"({"event":"error","code":"bad_command","message":"orden ilegible"})"},
      {Event{ev::Error{"s", "TARGET_OFFLINE", "fuera", 30}},
       R"({"event":"error","session":"s","code":"TARGET_OFFLINE","message":"fuera","retry_after_s":30})"},
      {Event{ev::File{"s", quota}},
       R"({"event":"file","session":"s","id":"f1","state":"failed","code":"quota","limit_mb":100,"message":"demasiado"})"},
      {Event{ev::File{"s", FileStatus::failed("f1", "io", "x")}},
       R"({"event":"file","session":"s","id":"f1","state":"failed","code":"io","message":"x"})"},
      {Event{ev::File{"s", progress}},
       R"({"event":"file","session":"s","id":"f2","state":"progress","name":"a.txt","sent":10,"total":20})"},
      {Event{ev::Device{dev}},
       R"({"event":"device","display_id":"001234567","dev_id":"dv_x","online":true,"allow":true,"ready":true,"access":{"active":false,"mode":"control"}})"},
      {Event{ev::Device{blocked}},
       R"({"event":"device","display_id":"001234567","dev_id":"dv_x","online":true,"allow":true,"ready":false,"reason":"capture_failed","detail":"sin pantalla","no_control":"no_accessibility","access":{"active":true,"mode":"view","problem":"role_forbidden"}})"},
      {Event{ev::Inbound{"e1", InboundPhase::Asking, "Ana", "control", "control", "manual", 30, {}}},
       R"({"event":"inbound","session":"e1","phase":"asking","peer":"Ana","intent":"control","requested":"control","authz":"manual","timeout_s":30})"},
      {Event{ev::Inbound{"e1", InboundPhase::Closed, "Ana", "view", "control", "password", {}, "peer"}},
       R"({"event":"inbound","session":"e1","phase":"closed","peer":"Ana","intent":"view","requested":"control","authz":"password","cause":"peer"})"},
      {Event{stats},
       R"({"event":"stats","session":"s","duration_ms":1000,"path":"direct","rtt_us":250,"rx_bytes":1,"tx_bytes":2,"frames":30,"video_bytes":4000,"window_ms":1000,"window_frames":30,"fps":30,"width":1920,"height":1080})"},
      {Event{no_path},
       R"({"event":"stats","session":"s","duration_ms":5,"rtt_us":0,"rx_bytes":0,"tx_bytes":0,"frames":0,"video_bytes":0,"window_ms":0,"window_frames":0,"fps":0})"},
      {Event{ev::Access{AccessResult::success("set")}}, R"({"event":"access","op":"set","ok":true})"},
      {Event{ev::Access{AccessResult::failed("clear", "failed", "no")}},
       R"({"event":"access","op":"clear","ok":false,"code":"failed","message":"no"})"},
  };
  for (const auto& [event, want] : rows) EXPECT_EQ(line(event), want);
}

TEST(Events, TextThatIsNotUtf8IsRefused) {
  auto r = encode_event(Event{ev::Clipboard{"s", "a\xFF"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().field, "text");
}

TEST(Events, ErrorsBecomeEvents) {
  EXPECT_EQ(line(SessionError::coded("no_session", "no hay una sesión con ese id").to_event("s1")),
            R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})");
  EXPECT_EQ(line(SessionError::io("roto").to_event(std::nullopt)),
            R"({"event":"error","message":"entrada/salida del socket: roto"})");
  EXPECT_EQ(text(SessionError::tcp_secret_long()),
            "el secreto de la app en VK_SESSION_TOKEN debe tener de 32 a 256 bytes");
}

// The engine's errors the app decides on carry their codes: a login it needs,
// and the service's refusals by their wire code with the retry hint.
TEST(Events, EngineErrorsCarryTheirCodes) {
  using core::CoreError;
  const struct {
    const char* name;
    CoreError error;
    std::string want;
  } rows[] = {
      {"login", CoreError::of(CoreError::Kind::LoginRequired),
       R"({"event":"error","session":"s1","code":"login_required","message":"hace falta iniciar sesión"})"},
      {"offline", CoreError::of_server({"TargetOffline", 0}),
       R"({"event":"error","session":"s1","code":"TARGET_OFFLINE","message":"el servidor no lo admite: TargetOffline"})"},
      {"not_found", CoreError::of_server({"TargetNotFound", 0}),
       R"({"event":"error","session":"s1","code":"TARGET_NOT_FOUND","message":"el servidor no lo admite: TargetNotFound"})"},
      {"rate", CoreError::of_server({"RateLimited", 30}),
       R"({"event":"error","session":"s1","code":"RATE_LIMITED","message":"el servidor no lo admite: RateLimited","retry_after_s":30})"},
      {"unknown", CoreError::of_server({"Other(\"CUPO_AGOTADO\")", 5}),
       R"x({"event":"error","session":"s1","code":"CUPO_AGOTADO","message":"el servidor no lo admite: Other(\"CUPO_AGOTADO\")","retry_after_s":5})x"},
      {"other", CoreError::of_io("sin red"), R"({"event":"error","session":"s1","message":"E/S: sin red"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(line(SessionError::of_core(row.error).to_event("s1")), row.want) << row.name;
}

}  // namespace
}  // namespace varko::sidecar
