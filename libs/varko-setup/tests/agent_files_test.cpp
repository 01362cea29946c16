// The agent's status and the installer's configuration as the installer
// decodes them, request ids, and the request file.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_testing.hpp"
#include "varko/setup/agent_files.hpp"
#include "varko/setup/install.hpp"

namespace varko::setup {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

struct DecodeRow {
  const char* name;
  const char* json;
  bool decodes;
};

TEST(AgentFiles, DecodesStatus) {
  const DecodeRow rows[] = {
      {"device_only", R"({"device":"starting"})", true},
      {"pairing_null", R"({"device":"online","pairing":null})", true},
      {"nulls_everywhere",
       R"({"device":"online","display_id":null,"enrollment":null,"has_password":null,"pairing":null,"permissions":null,"request_id":null,"request_error":null})",
       true},
      {"unknown_keys",
       R"({"device":"online","helper":true,"dev_id":"dv_x","sessions":[{"sid":"s"}],"error":null,"unattended":false})", true},
      {"no_device", R"({"display_id":"123"})", false},
      {"device_null", R"({"device":null})", false},
      {"device_number", R"({"device":1})", false},
      {"pairing_without_state", R"({"device":"online","pairing":{"code":"12345678"}})", false},
      {"pairing_state_null", R"({"device":"online","pairing":{"state":null}})", false},
      {"request_id_string", R"({"device":"online","request_id":"13"})", false},
      {"request_id_negative", R"({"device":"online","request_id":-1})", false},
      {"request_id_fraction", R"({"device":"online","request_id":1.5})", false},
      {"exp_negative", R"({"device":"online","pairing":{"state":"waiting","exp":-5}})", false},
      {"exp_string", R"({"device":"online","pairing":{"state":"waiting","exp":"9"}})", false},
      {"permissions_without_input", R"({"device":"online","permissions":{"screen":true}})", false},
      {"permissions_input_null", R"({"device":"online","permissions":{"screen":true,"input":null}})", false},
      {"display_id_number", R"({"device":"online","display_id":123456789})", false},
      {"has_password_text", R"({"device":"online","has_password":"yes"})", false},
      {"enrollment_bool", R"({"device":"online","enrollment":true})", false},
      {"pairing_org_number", R"({"device":"online","pairing":{"state":"claimed","org":5}})", false},
      {"top_level_array", R"([{"device":"online"}])", false},
      {"not_json", R"({"device":"online",})", false},
      {"repeated_key", R"({"device":"online","device":"starting"})", false},
      {"empty", "", false},
  };
  for (const DecodeRow& r : rows) EXPECT_EQ(decodeStatus(r.json).has_value(), r.decodes) << r.name;

  auto s = decodeStatus(R"({
  "device": "online",
  "display_id": "012345678",
  "dev_id": "dv_abc",
  "enrollment": "org=o1 desatendido=false",
  "unattended": false,
  "enroll_rejected": null,
  "has_password": true,
  "helper": false,
  "pairing": {
    "state": "claimed",
    "code": "12345678",
    "exp": 18446744073709551615,
    "org": "o1",
    "org_name": "Acme",
    "by": "ana@acme.example",
    "error": null
  },
  "permissions": {
    "screen": true,
    "input": false
  },
  "request_id": 13,
  "request_error": "network",
  "error": null,
  "sessions": []
})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device, "online");
  EXPECT_EQ(s->display_id, "012345678");
  EXPECT_EQ(s->has_password, true);
  ASSERT_TRUE(s->pairing);
  EXPECT_EQ(s->pairing->state, "claimed");
  EXPECT_EQ(s->pairing->exp, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s->pairing->org_name, "Acme");
  EXPECT_EQ(s->pairing->error, std::nullopt);
  ASSERT_TRUE(s->permissions);
  EXPECT_TRUE(s->permissions->screen);
  EXPECT_FALSE(s->permissions->input);
  EXPECT_EQ(s->request_id, 13u);
  EXPECT_EQ(s->request_error, "network");

  auto bare = decodeStatus(R"({"device":"starting","pairing":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->pairing || bare->permissions || bare->request_id || bare->display_id || bare->enrollment);
}

TEST(AgentFiles, DecodesConfig) {
  const DecodeRow rows[] = {
      {"required_only", R"({"api":"a","signal":"s","root":"r"})", true},
      {"all", R"({"api":"a","signal":"s","root":"r","sig":"k2:x","tls_pins":"p","console":"https://c"})", true},
      {"unknown_key", R"({"api":"a","signal":"s","root":"r","otro":1})", true},
      {"optional_null", R"({"api":"a","signal":"s","root":"r","console":null})", true},
      {"no_root", R"({"api":"a","signal":"s"})", false},
      {"api_null", R"({"api":null,"signal":"s","root":"r"})", false},
      {"pins_number", R"({"api":"a","signal":"s","root":"r","tls_pins":1})", false},
      {"array", R"(["a","s","r"])", false},
  };
  for (const DecodeRow& r : rows) EXPECT_EQ(decodeConfig(r.json).has_value(), r.decodes) << r.name;
  auto c = decodeConfig(R"({"api":"a","signal":"s","root":"r"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->console, std::nullopt);
}

TEST(AgentFiles, AgentArgumentsLeaveOutEmptyOptions) {
  Config c{"https://api", "wss://sig", "k1:AAAA", "", "", std::nullopt};
  EXPECT_THAT(agentArguments(c), ElementsAre("agent-install", "--api", "https://api", "--signal", "wss://sig",
                                             "--root", "k1:AAAA"));
  c.sig = "k2:BBBB,k3:CCCC";
  c.tls_pins = "sha256/x";
  EXPECT_THAT(agentArguments(c),
              ElementsAre("agent-install", "--api", "https://api", "--signal", "wss://sig", "--root", "k1:AAAA",
                          "--sig", "k2:BBBB,k3:CCCC", "--tls-pins", "sha256/x"));
}

TEST(AgentFiles, RequestIdsAreOddAndStrictlyIncrease) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::uint64_t millis;
    std::optional<std::uint64_t> own, answered, want;
  };
  const Row rows[] = {
      {"even_millis", 1000, {}, {}, 1001},
      {"odd_millis", 1001, {}, {}, 1001},
      {"same_millisecond", 1000, 1001, {}, 1003},
      {"next_millisecond", 1001, 1001, {}, 1003},
      {"clock_set_back", 500, 1001, {}, 1003},
      {"clock_ahead", 2000, 1001, {}, 2001},
      {"agent_answered_later_even", 1000, {}, 5000, 5001},
      {"agent_answered_later_odd", 1000, 999, 5001, 5003},
      {"agent_answered_zero", 0, {}, 0, 1},
      {"exhausted", 10, kMax, {}, std::nullopt},
      {"exhausted_by_agent", 10, {}, kMax - 1, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(nextRequestId(r.millis, r.own, r.answered), r.want) << r.name;
  std::optional<std::uint64_t> last;
  for (int i = 0; i < 5; ++i) {
    auto id = nextRequestId(7000, last, std::nullopt);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id % 2, 1u);
    if (last) EXPECT_GT(*id, *last);
    last = id;
  }
}

TEST(AgentFiles, WriteRequestRenamesOverTheWaitingOne) {
  TempDir dir;
  Request r{13, "pair_accept", "o1", SecretBytes(std::string_view("secreto \"1\""))};
  ASSERT_TRUE(writeRequest(dir.path(), r));
  EXPECT_EQ(readText(dir.path() / "request.json"),
            R"({"id":13,"op":"pair_accept","org":"o1","password":"secreto \"1\""})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "request.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(present(dir.path() / "request.tmp"));
  // A request the agent has not taken yet is replaced whole; a stale
  // request.tmp is no obstacle.
  writeText(dir.path() / "request.tmp", "{\"id\":1,\"op\":\"pa");
  ASSERT_TRUE(writeRequest(dir.path(), Request{15, "pair_start", std::nullopt, std::nullopt}));
  EXPECT_EQ(readText(dir.path() / "request.json"), R"({"id":15,"op":"pair_start"})");
  EXPECT_FALSE(present(dir.path() / "request.tmp"));
  // Nowhere to write: false, and nothing is created.
  EXPECT_FALSE(writeRequest(dir.path() / "no-existe", Request{17, "pair_start", std::nullopt, std::nullopt}));
  EXPECT_FALSE(present(dir.path() / "no-existe"));
  // A request.tmp that cannot be replaced: false, the waiting request stays.
  fsys::remove(dir.path() / "request.json");
  fsys::create_directories(dir.path() / "request.tmp/x");
  writeText(dir.path() / "request.json", "viejo");
  EXPECT_FALSE(writeRequest(dir.path(), Request{19, "pair_reject", std::nullopt, std::nullopt}));
  EXPECT_EQ(readText(dir.path() / "request.json"), "viejo");
}

TEST(AgentFiles, ReadStatusGivesNoneForAnythingButAStatus) {
  TempDir dir;
  EXPECT_FALSE(readStatus(dir.path()));
  writeText(dir.path() / "status.json", R"({"device":"online"})");
  ASSERT_TRUE(readStatus(dir.path()));
  writeText(dir.path() / "status.json", R"({"device":"online","request_id":"1"})");
  EXPECT_FALSE(readStatus(dir.path()));
  writeText(dir.path() / "otro.json", R"({"device":"online"})");
  fsys::remove(dir.path() / "status.json");
  fsys::create_symlink("otro.json", dir.path() / "status.json");
  EXPECT_FALSE(readStatus(dir.path()));
  const FileStamp before = stampOf(dir.path() / "otro.json");
  EXPECT_TRUE(before.exists);
  EXPECT_EQ(stampOf(dir.path() / "otro.json"), before);
  EXPECT_FALSE(stampOf(dir.path() / "nada.json").exists);
}

}  // namespace
}  // namespace varko::setup
