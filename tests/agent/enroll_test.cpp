/*
 * Runs the agent's enrollment code against a fake coordinator and checks what it sends, returns,
 * logs and leaves on disk. A fixture test fills cfg_, scripts answers with SetAnswer, drives the
 * coroutine to its end through Run or RunAwait, and then reads the recorded requests, the captured
 * log and the identity file. One coordinator process serves the whole fixture suite, so SetUp
 * resets it, and tests with several rounds reset it again or replace its answers. Config,
 * directory and log belong to one test, but inside a test the log keeps growing, so later counts
 * include earlier runs. The remaining tests cover text stripping, relay list decoding and a
 * coordinator on a private CA.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/client.h"
#include "agent/enroll.h"
#include "agent/identity.h"
#include "base/context.h"
#include "server/logger.h"
#include "support/fake_coordinator_process.h"
#include "support/temp_dir.h"
#include "agent/captured_logger.h"
#include "agent/file_size_limit.h"
#include "test_certs.h"

namespace kavren::agent {
namespace {

using nlohmann::json;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;
using testing::CapturedLogger;

// Opens in binary mode so that two readings can be compared byte for byte. A file that cannot be
// opened gives an empty string, not a failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// A full 201 answer that leaves out mesh_ipv6, kind and the E2E keys, so a test can see which of
// them the agent fills in itself. Its token is also the text searched for in the log.
const json kEnrolled = {{"id", "node-7"},      {"name", "edge-7"},         {"mesh_ip", "100.64.0.1"},
                        {"dns_name", "e7.mesh"}, {"token", "node-tok-7"}, {"mesh_cert", "CERT"},
                        {"token_expires_at", "2026-05-01T00:00:00Z"}};

class Enrollment_ : public ::testing::Test {
 protected:
  // Started once for the suite; the pointer is valid only between this hook and TearDownTestSuite.
  static void SetUpTestSuite() { fake_ = new FakeCoordinatorProcess(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // The tests count requests exactly, so answers and requests left by an earlier test would
    // break them.
    fake_->Reset();
    // The two trailing slashes must not reach the request paths or the printed links: the tests
    // look requests up under "/v1/enroll" and expect links of the form URL() + "/device".
    cfg_.CoordinatorURL = fake_->URL() + "//";
    // The kavren directory does not exist yet, so a successful save also shows that the parent
    // directory is created.
    cfg_.IdentityPath = dir_.Path() + "/kavren/ingress_identity.json";
    cfg_.NodeKind = "platform";
  }
  // Blocks until the coroutine has finished on its own io_context. The logger may be null, and
  // several tests pass none.
  base::Result<Enrollment> Run(server::Logger* logger) {
    return RunAwait(LoadOrEnroll(base::Context::Background(), cfg_, logger));
  }
  // Goes through the agent's own decoder and writer, so the file has the form a real start leaves
  // behind. The JSON must decode, since the result is dereferenced at once. A failed ASSERT_TRUE
  // here marks the test as failed but returns only from this helper.
  void WriteIdentity(const json& j) {
    Enrollment e = *DecodeEnrollment(j.dump());
    ASSERT_TRUE(SaveEnrollment(cfg_.IdentityPath, e));
  }

  static FakeCoordinatorProcess* fake_;
  testing::TempDir dir_;
  config::Config cfg_;
  CapturedLogger log_;
};

FakeCoordinatorProcess* Enrollment_::fake_ = nullptr;

// The first three fields are settings, where an empty string means not set; bearer is the
// credential expected in the Authorization header.
struct BearerCase {
  std::string api, enrollment, authKey;
  std::string bearer;
};

// Pins the order in which a credential becomes the bearer: API token, enrollment token, auth key.
// Each row blanks the one that won before, so the winner goes from "api-1" to "enr-1" to "key-1".
TEST_F(Enrollment_, TokenRoadBearerOrderBodyAndHeaders) {
  const BearerCase cases[] = {
      {"api-1", "enr-1", "key-1", "api-1"},
      {"", "enr-1", "key-1", "enr-1"},
      {"", "", "key-1", "key-1"},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    // The identity saved by the previous round holds a token, so leaving it would make
    // LoadOrEnroll load it and send no enroll request. In the first round there is no file and the
    // failed removal does not matter.
    std::remove(cfg_.IdentityPath.c_str());
    fake_->SetAnswer({{"path", "/v1/enroll"}, {"status", 201}, {"body", kEnrolled}});
    cfg_.APIToken = c.api;
    cfg_.EnrollmentToken = c.enrollment;
    cfg_.AuthKey = c.authKey;
    cfg_.ExitNodeIntent = true;
    cfg_.NodeName = "edge-7";
    auto e = Run(&log_.logger);
    ASSERT_TRUE(e) << e.error().Message();
    auto reqs = fake_->Requests("/v1/enroll");
    ASSERT_EQ(reqs.size(), 1u);
    const json& h = reqs[0]["headers"];
    EXPECT_EQ(h["authorization"], "Bearer " + c.bearer);
    EXPECT_EQ(h["user-agent"], "kavren-agent/0.1.0");
    EXPECT_EQ(h["x-kavren-control-plane"], "enrollment");
    EXPECT_EQ(h["content-type"], "application/json");
    // The fake records the body as raw text inside a JSON string, so it needs a parse of its own.
    json body = json::parse(reqs[0]["body"].get<std::string>());
    EXPECT_EQ(body["auth_key"], "key-1") << "the auth key rides in the body whatever the bearer";
    EXPECT_EQ(body["exit_node"], true);
    EXPECT_EQ(body["kind"], "platform");
    EXPECT_EQ(body["os"], "linux");
    EXPECT_EQ(body["name"], "edge-7");
    EXPECT_EQ(body["e2e_public_key"], e->E2EPublicKey) << "the locally made key is published";

    // The saved identity is the coordinator's record with the local keys and the backfilled IPv6 twin.
    EXPECT_EQ(e->ID, "node-7");
    EXPECT_EQ(e->Token, "node-tok-7");
    EXPECT_EQ(e->MeshIPv6, "fd6b:6176:7265::1");
    // A missing file is not an error for LoadEnrollment: the call succeeds with Found false. Both
    // must be checked to know that a record was read.
    auto loaded = LoadEnrollment(cfg_.IdentityPath);
    ASSERT_TRUE(loaded && loaded->Found);
    EXPECT_EQ(loaded->Record, *e);
    struct stat st {};
    ASSERT_EQ(::stat(cfg_.IdentityPath.c_str(), &st), 0);
    // Only the nine permission bits are compared. The file holds the node token and the private
    // key, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The log spans all three rounds, so one search after the loop covers each choice of bearer.
  EXPECT_EQ(log_.All().find("node-tok-7"), std::string::npos) << "no token is logged";
  EXPECT_EQ(log_.All().find("key-1"), std::string::npos);
}

// Only status 201 counts as enrolled: even a complete record sent with 200 is refused, with the
// body quoted in the error. Quoted bodies are trimmed, so "  forbidden\n" ends as "forbidden". A
// 201 must still decode and carry an id of the right type.
TEST_F(Enrollment_, TokenRoadRefusals) {
  cfg_.APIToken = "api-1";
  struct Case {
    int status;
    // A JSON string here goes out as plain text and an object as JSON, which is how a row can send
    // something that does not parse.
    json body;
    std::string error;
  } cases[] = {
      {200, kEnrolled.dump(), "enroll failed: " + kEnrolled.dump()},
      {403, "  forbidden\n", "enroll failed: forbidden"},
      {201, "not json", "decode response: invalid JSON"},
      {201, {{"id", 7}}, "decode response: json: cannot unmarshal number into field \"id\""},
      {201, {{"name", "no id"}}, "decode response: enrollment answer has no id"},
  };
  for (const auto& c : cases) {
    // Without "replace": false an answer takes the place of the earlier one for its path, so each
    // row meets only its own.
    fake_->SetAnswer({{"path", "/v1/enroll"}, {"status", c.status}, {"body", c.body}});
    auto e = Run(nullptr);
    ASSERT_FALSE(e) << c.status;
    // Compares only the beginning, so a row may leave out detail that follows the expected text.
    EXPECT_EQ(e.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(LoadEnrollment(cfg_.IdentityPath)->Found) << "nothing is saved";
  }
  // Comes last because it leaves the config without a coordinator for the rest of the test.
  cfg_.CoordinatorURL.clear();
  EXPECT_EQ(Run(nullptr).error().Message(), "coordinator url is empty");
}

// The stored record is complete except for its token, so the one thing start-up has to do is fetch
// it. With both an enrollment token and an auth key set, the enrollment token is the bearer.
TEST_F(Enrollment_, LoadedIdentityWithoutTokenFetchesOne) {
  WriteIdentity({{"id", "node-3"}, {"mesh_ip", "100.64.0.3"}, {"mesh_ipv6", "fd6b:6176:7265::3"},
                 {"e2e_public_key", "cHVi"}, {"e2e_private_key", "cHJpdg=="}});
  cfg_.EnrollmentToken = "enr-1";
  cfg_.AuthKey = "key-1";
  fake_->SetAnswer({{"path", "/v1/auth/node-token"}, {"body", {{"token", "fresh-node-token"}}}});
  auto e = Run(&log_.logger);
  ASSERT_TRUE(e) << e.error().Message();
  auto reqs = fake_->Requests("/v1/auth/node-token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer enr-1");
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), json({{"node_id", "node-3"}}));
  EXPECT_EQ(e->Token, "fresh-node-token");
  EXPECT_EQ(e->E2EPublicKey, "cHVi") << "present keys are kept";
  // The fetched token must reach the file, for the second start below relies on finding it there.
  EXPECT_EQ(LoadEnrollment(cfg_.IdentityPath)->Record.Token, "fresh-node-token");
  ASSERT_EQ(log_.Lines("requesting_node_token").size(), 1u);
  EXPECT_EQ(log_.Lines("identity_loaded").size(), 1u);
  EXPECT_TRUE(fake_->Requests("/v1/enroll").empty());

  // With a token in the file: no coordinator call at all, and the file is not rewritten.
  fake_->Reset();
  const std::string before = readAll(cfg_.IdentityPath);
  ASSERT_TRUE(Run(nullptr));
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_EQ(readAll(cfg_.IdentityPath), before);
}

// Two starts in a row get no token, first from a 500 and then from a successful answer with an
// empty token. Both must still return the identity, with a blank token, so that the node can
// start.
TEST_F(Enrollment_, LoadedIdentityTokenFailuresAreLoggedNotFatal) {
  WriteIdentity({{"id", "node-4"}, {"mesh_ip", "100.64.0.2"}});
  cfg_.APIToken = "api-1";
  // "times": 1 uses this answer up on the first start. The next one is queued behind it with
  // "replace": false; without that it would take this one's place and the 500 would never be
  // served.
  fake_->SetAnswer({{"path", "/v1/auth/node-token"}, {"status", 500}, {"body", "down"}, {"times", 1}});
  fake_->SetAnswer({{"path", "/v1/auth/node-token"}, {"body", {{"token", ""}}}, {"replace", false}});
  auto e = Run(&log_.logger);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Token, "");
  auto failed = log_.Lines("node_token_request_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "/v1/auth/node-token: down");
  // Keys were missing and the IPv6 twin blank: both are filled in and saved.
  EXPECT_EQ(e->MeshIPv6, "fd6b:6176:7265::2");
  EXPECT_TRUE(ParseE2EPrivateKey(e->E2EPrivateKey));
  // The filled-in fields are written even though the token request failed, so the next start does
  // not make new keys.
  EXPECT_EQ(LoadEnrollment(cfg_.IdentityPath)->Record, *e);
  EXPECT_EQ(log_.Lines("identity_mesh_ipv6_backfilled").size(), 1u);

  ASSERT_TRUE(Run(&log_.logger));  // the second start: an empty token answer
  // The log still holds the first start's line, so the second failure raises the count to 2 and
  // sits at index 1.
  failed = log_.Lines("node_token_request_failed");
  ASSERT_EQ(failed.size(), 2u);
  // The request itself succeeded, so there is no error text to report, but the line is still
  // written.
  EXPECT_EQ(failed[1]["error"], "");

  cfg_.APIToken.clear();  // only an auth key: no node-token request
  // Enrollment accepts the auth key as a bearer when nothing else is set; the node-token request
  // does not, so this start stays silent towards the coordinator.
  cfg_.AuthKey = "key-1";
  fake_->Reset();
  ASSERT_TRUE(Run(nullptr));
  EXPECT_TRUE(fake_->Requests().empty());
}

// Regression: a fresh enrollment whose save failed ended the process after one retry, although the
// coordinator's one-time credential was spent and the node token and keys went with the process. The node now
// runs on with the identity (the heartbeat task retries the save) and says so.
TEST_F(Enrollment_, FreshEnrollmentThatCannotBeSavedRunsOn) {
  cfg_.APIToken = "api-1";
  fake_->SetAnswer({{"path", "/v1/enroll"}, {"status", 201}, {"body", kEnrolled}});
  // Lives outside the block so that the result outlasts the size limit, and starts as a failure so
  // that only a real run can make it succeed.
  base::Result<LoadedIdentity> e = base::Fail("not run");
  {
    // The record is far longer than 64 bytes, so its write is cut off. The limit must end with
    // this block, since the second enrollment below has to be able to save.
    testing::FileSizeLimit full(64);  // fails the identity's write as a full disk would
    ASSERT_TRUE(full.Ok());
    // LoadOrEnrollIdentity also reports whether the record reached the disk, which the plain
    // Enrollment returned by Run has no place for.
    e = RunAwait(LoadOrEnrollIdentity(base::Context::Background(), cfg_, &log_.logger));
  }
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Record.ID, "node-7");
  EXPECT_EQ(e->Record.Token, "node-tok-7");
  EXPECT_TRUE(e->Unsaved) << "start-up hands the save on to the heartbeat task";
  auto lines = log_.Lines("identity_save_error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["node_id"], "node-7");
  EXPECT_EQ(lines[0]["identity"], cfg_.IdentityPath);
  // The cut-off write must not leave a partial file at the path, or the next start would read it
  // as an identity.
  EXPECT_FALSE(LoadEnrollment(cfg_.IdentityPath)->Found);
  // A failed save must not lead to a second enrollment, because the credential may work only once.
  EXPECT_EQ(fake_->Requests("/v1/enroll").size(), 1u);
  EXPECT_EQ(log_.All().find("node-tok-7"), std::string::npos);

  // Without the limit a new enrollment is saved, and nothing is handed on.
  auto again = RunAwait(LoadOrEnrollIdentity(base::Context::Background(), cfg_, &log_.logger));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Unsaved);
  EXPECT_TRUE(LoadEnrollment(cfg_.IdentityPath)->Found);
}

// Regression: an empty identity path enrolled at every start and kept nothing, without a word.
TEST_F(Enrollment_, EmptyIdentityPathWarns) {
  cfg_.IdentityPath.clear();
  cfg_.APIToken = "api-1";
  fake_->SetAnswer({{"path", "/v1/enroll"}, {"status", 201}, {"body", kEnrolled}});
  ASSERT_TRUE(Run(&log_.logger));
  auto lines = log_.Lines("identity_not_persisted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  // Having no path is a setting, not a failed write, so the error line must stay away.
  EXPECT_EQ(log_.Lines("identity_save_error").size(), 0u);

  // The first run's warning is still in the log, so a count that stays at 1 shows that this run
  // added none.
  cfg_.IdentityPath = dir_.File("id.json");
  ASSERT_TRUE(Run(&log_.logger));
  EXPECT_EQ(log_.Lines("identity_not_persisted").size(), 1u) << "only an empty path warns";
}

// Regression: the stored E2E public key was never compared with the private key's own half; and a key file
// that others may read loaded without a word.
TEST_F(Enrollment_, LoadedIdentityChecksItsKeysAndItsMode) {
  // The private key in the file is the first pair's in each row; the second pair only lends a
  // public key that does not belong to it.
  auto a = GenerateE2EKeypair();
  auto b = GenerateE2EKeypair();
  ASSERT_TRUE(a && b);
  // Token and IPv6 address are present, so these starts have nothing to fetch or fill in and only
  // the checks on keys and mode are at work.
  const json base = {{"id", "node-5"}, {"mesh_ip", "100.64.0.5"}, {"mesh_ipv6", "fd6b:6176:7265::5"},
                     {"token", "t5"}};
  const struct {
    const char* name;
    std::string pub;
    mode_t mode;
    bool mismatch, loose;
  } cases[] = {
      {"matched pair, 0600", a->PublicKey, 0600, false, false},
      {"public key of another pair", b->PublicKey, 0600, true, false},
      {"readable by others", a->PublicKey, 0644, false, true},
      {"group-readable", a->PublicKey, 0640, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = base;
    record["e2e_private_key"] = a->PrivateKey;
    record["e2e_public_key"] = c.pub;
    WriteIdentity(record);
    // Must follow the write, because saving gives the file mode 0600.
    ASSERT_EQ(::chmod(cfg_.IdentityPath.c_str(), c.mode), 0);
    // The rows share one log, so each compares with the counts taken before its own run.
    const std::size_t mismatches = log_.Lines("identity_e2e_key_mismatch").size();
    const std::size_t warnings = log_.Lines("insecure_file_mode").size();
    auto e = Run(&log_.logger);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->E2EPublicKey, c.pub) << "reported, not repaired";
    auto mismatch = log_.Lines("identity_e2e_key_mismatch");
    ASSERT_EQ(mismatch.size(), mismatches + (c.mismatch ? 1 : 0));
    if (c.mismatch) {
      EXPECT_EQ(mismatch.back()["level"], "error");
      EXPECT_EQ(mismatch.back()["node_id"], "node-5");
      EXPECT_EQ(mismatch.back().dump().find(a->PrivateKey), std::string::npos) << "no key in the line";
    }
    auto loose = log_.Lines("insecure_file_mode");
    ASSERT_EQ(loose.size(), warnings + (c.loose ? 1 : 0));
    if (c.loose) {
      char mode[8];
      // The log gives the mode as four octal digits, so 0644 reads "0644". Eight bytes hold that
      // and the terminating null.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(loose.back()["level"], "warn");
      EXPECT_EQ(loose.back()["path"], cfg_.IdentityPath);
      EXPECT_EQ(loose.back()["mode"], mode);
    }
  }
}

// A path that exists but cannot be read as a file must not count as absent: start-up would then
// enroll anew and spend the credential.
TEST_F(Enrollment_, IdentityThatIsNotARegularFileIsAnError) {
  // Nothing has been saved yet, and mkdir does not create parents, so the parent comes first.
  ASSERT_EQ(::mkdir(dir_.File("kavren").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cfg_.IdentityPath.c_str(), 0700), 0);  // a directory where the file should be
  // With a credential set, enrollment would be possible, which gives the empty request list below
  // its meaning.
  cfg_.APIToken = "api-1";
  auto e = Run(&log_.logger);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "read " + cfg_.IdentityPath + ": not a regular file");
  EXPECT_TRUE(fake_->Requests().empty()) << "no enrollment over an identity that exists";
}

// No credential is configured, so LoadOrEnroll takes the device road: request a code, print
// instructions, poll until approved.
TEST_F(Enrollment_, DeviceFlowApprovedPrintsInstructionsWhole) {
  // The user code holds an escape byte and the complete link ends in a line break. Control
  // characters are dropped before printing, so "AB\x1b[2JCD" shows as "AB[2JCD". The links are
  // relative and must be completed with the coordinator's address.
  fake_->SetAnswer({{"path", "/v1/auth/device"},
                    {"body",
                     {{"device_code", "dc-1"},
                      {"user_code", "AB\x1b[2JCD"},
                      {"verification_uri", "/device"},
                      {"verification_uri_complete", "/device?code=ABCD\r\n"},
                      {"expires_in", 60},
                      {"interval", 3}}}});
  fake_->SetAnswer({{"path", "/v1/auth/device/poll"},
                    {"body", {{"id", "node-9"}, {"mesh_ip", "100.64.0.9"}, {"token", "t9"}, {"kind", "ignored"}}}});
  auto e = Run(&log_.logger);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string base = fake_->URL();
  // Compares the whole printed text, so blank lines, indentation and the order of the two links
  // are fixed too.
  EXPECT_EQ(log_.Texts(), "\n  To authenticate this device, open the following URL in your browser:\n  " + base +
                              "/device?code=ABCD\n\n  Or visit " + base +
                              "/device and enter code: AB[2JCD\n\n  Waiting for approval...\n  Device approved!\n");
  EXPECT_EQ(e->ID, "node-9");
  EXPECT_EQ(e->Kind, "") << "the device road takes only the approval's listed fields";
  EXPECT_EQ(e->MeshIPv6, "fd6b:6176:7265::9");
  auto dev = fake_->Requests("/v1/auth/device");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_FALSE(dev[0]["headers"].contains("authorization"));
  EXPECT_EQ(dev[0]["headers"]["x-kavren-control-plane"], "enrollment");
  auto polls = fake_->Requests("/v1/auth/device/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(json::parse(polls[0]["body"].get<std::string>()), json({{"device_code", "dc-1"}}));
  EXPECT_TRUE(LoadEnrollment(cfg_.IdentityPath)->Found);
}

TEST_F(Enrollment_, DeviceFlowInstructionsLeaveTheURLsPasswordOut) {
  const std::string plain = fake_->URL();
  const std::size_t scheme = plain.find("://") + 3;
  cfg_.CoordinatorURL = plain.substr(0, scheme) + "ops:s3cret-pw@" + plain.substr(scheme);
  fake_->SetAnswer({{"path", "/v1/auth/device"},
                    {"body",
                     {{"device_code", "dc-1"},
                      {"user_code", "ABCD"},
                      {"verification_uri", "/device"},
                      {"verification_uri_complete", "/device?code=ABCD"},
                      {"expires_in", 60},
                      {"interval", 3}}}});
  fake_->SetAnswer({{"path", "/v1/auth/device/poll"}, {"body", {{"id", "node-9"}, {"mesh_ip", "100.64.0.9"}}}});
  auto e = Run(&log_.logger);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string texts = log_.Texts();
  EXPECT_EQ(texts.find("s3cret-pw"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("ops:"), std::string::npos) << texts;
  // Shows that the link was printed at all; without this the two searches above would also pass on
  // empty output.
  EXPECT_NE(texts.find(plain + "/device?code=ABCD"), std::string::npos) << texts;
}

// Goes through the ways the device road can fail, by the answers to the device request and to the
// poll. A 400 to the poll means expired, and a refused device request quotes its body.
TEST_F(Enrollment_, DeviceFlowEnds) {
  struct Case {
    std::string name;
    // An expires_in of 0 leaves no time for a poll. The values near 2^63 would overflow once
    // scaled to a finer unit; that row expects the same error as the 0, not a wait that wraps
    // around.
    json device;
    int deviceStatus;
    json poll;
    int pollStatus;
    std::string error;
  } cases[] = {
      {"Expired400", {{"device_code", "d"}, {"expires_in", 60}, {"interval", 3}}, 200,
       {{"error", "authorization_pending"}}, 400, "device authorization expired, please try again"},
      {"DeadlineBeforeFirstPoll", {{"device_code", "d"}, {"expires_in", 0}}, 200, json::object(), 200,
       "device authentication failed: status 200"},
      {"HugeNumbersDoNotOverflow",
       {{"device_code", "d"}, {"expires_in", -9223372036854775807LL}, {"interval", 9223372036854775807LL}}, 200,
       json::object(), 200, "device authentication failed: status 200"},
      {"DeviceRefused", json("no devices today"), 503, json::object(), 200, "device auth failed: no devices today"},
      {"DeviceAnswerWrongType", {{"interval", "3"}}, 200, json::object(), 200, "decode device auth response: "},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    fake_->SetAnswer({{"path", "/v1/auth/device"}, {"status", c.deviceStatus}, {"body", c.device}});
    fake_->SetAnswer({{"path", "/v1/auth/device/poll"}, {"status", c.pollStatus}, {"body", c.poll}});
    auto e = Run(&log_.logger);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().Message().substr(0, c.error.size()), c.error) << c.name;
  }
}

TEST_F(Enrollment_, DeviceFlowEndsWithTheStopSignal) {
  // No interval is given, so the agent's own default applies. It has to be longer than the 300 ms
  // before the cancel, or a poll would go out and the last check would fail.
  fake_->SetAnswer({{"path", "/v1/auth/device"}, {"body", {{"device_code", "d"}, {"expires_in", 60}}}});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The cancel has to come from another thread, because RunAwait blocks this one. The context is
  // captured by value so that the thread holds its own handle.
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  auto e = RunAwait(LoadOrEnroll(ctx, cfg_, &log_.logger));
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), base::ErrCanceled)) << e.error().Message();
  EXPECT_TRUE(fake_->Requests("/v1/auth/device/poll").empty());
}

// Escape, bell, tab, delete and U+009B (bytes C2 9B) disappear, while the printable rest of an
// escape sequence stays. The lone FF is not valid UTF-8 and becomes U+FFFD. The literal is split
// after \x07 and \x9b because a hex escape takes in all hex digits that follow, and b and d are
// such digits.
TEST(EnrollmentText, StripControlChars) {
  EXPECT_EQ(StripControlChars("a\x1b]0;x\x07" "b\tc\x7f\xc2\x9b" "d\xff"), "a]0;xbcd\xef\xbf\xbd");
  // C3 A9 is a valid two-byte character and must survive, so the stripping works on characters,
  // not on single bytes.
  EXPECT_EQ(StripControlChars("/device?code=\xc3\xa9"), "/device?code=\xc3\xa9");
}

// The relay list comes as an array, or as an object with primary and backups, whose addresses are
// returned in that order: "p:1", then "b:2". Entries with a blank address are skipped. An empty
// object is an empty list, but an empty body is an error.
TEST(NodeTokenAndRelays, Decoding) {
  struct Case {
    std::string body;
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {R"([{"id":"a","public_addr":""},{"id":"b","public_addr":"r2:443"}])", {"r2:443"}, ""},
      {R"( {"primary":{"id":"p","public_addr":"p:1"},"backups":[{"public_addr":"b:2"},{"public_addr":""}]})",
       {"p:1", "b:2"}, ""},
      {"{}", {}, ""},
      {"", {}, "decode relays object: "},
      {"[1]", {}, "decode relays array: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeRelayList(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    std::vector<std::string> got;
    for (const auto& i : *r) got.push_back(i.PublicAddr);
    EXPECT_EQ(got, c.addrs) << c.body;
  }
}

TEST_F(Enrollment_, NodeTokenCallsAndRelayFetch) {
  auto client = *NewClient(fake_->URL(), "node-tok");
  fake_->SetAnswer({{"path", "/v1/auth/node-token/rotate"},
                    {"body", {{"token", "rotated"}, {"expires_at", "2026-01-02T03:04:05.5Z"}}}});
  // The spaces around the id are deliberate: the body check below shows that it is sent as given.
  auto rotated = RunAwait(client->RotateNodeToken(base::Context::Background(), " node-1 "));
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_EQ(rotated->Token, "rotated");
  // The fraction .5 becomes 500000000 nanoseconds.
  EXPECT_EQ(rotated->ExpiresAt, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000));
  EXPECT_TRUE(rotated->GraceUntil.IsZero());
  auto reqs = fake_->Requests("/v1/auth/node-token/rotate");
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the raw text, so the key name and the absence of white space are fixed as well.
  EXPECT_EQ(reqs[0]["body"], R"({"node_id":" node-1 "})");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer node-tok");

  // A 401 with this header is reported as the sentinel ErrNodeTokenExpired, which callers can tell
  // from other refusals.
  fake_->SetAnswer({{"path", "/v1/auth/node-token"}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  auto expired = RunAwait(client->RequestNodeToken(base::Context::Background(), "node-1"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrNodeTokenExpired));

  fake_->SetAnswer({{"path", "/v1/relays"}, {"body", json::array({{{"id", "r"}, {"public_addr", "r:7"}}})}});
  auto relays = RunAwait(client->FetchRelays(base::Context::Background()));
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, std::vector<std::string>{"r:7"});
  fake_->SetAnswer({{"path", "/v1/relays"}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}},
                    {"body", " denied "}});
  auto denied = RunAwait(client->FetchRelays(base::Context::Background()));
  ASSERT_FALSE(denied);
  // For relays the same header changes nothing in the message, which is the path and the trimmed
  // body.
  EXPECT_EQ(denied.error().Message(), "/v1/relays: denied");
}

// Regression: the node-token fetch at start-up trusted only the system roots although the enrollment requests
// trusted the mesh CA file, so a node whose coordinator is on a private CA started without a node token.
TEST(EnrollmentOverPinnedTLS, TheNodeTokenFetchTrustsWhatEnrollmentTrusts) {
  testing::TempDir dir;
  testing::MakeTestCertificates(dir);
  // The third argument is for the helper's own control calls; the agent gets its CA separately
  // through the config.
  FakeCoordinatorProcess fake(dir.File("leaf1.pem"), dir.File("leaf1.key"), dir.File("ca1.pem"));
  CapturedLogger log;
  config::Config cfg;
  cfg.CoordinatorURL = fake.URL();
  cfg.MeshCACert = dir.File("ca1.pem");
  cfg.APIToken = "api-1";
  cfg.IdentityPath = dir.File("id/identity.json");
  fake.SetAnswer({{"path", "/v1/auth/node-token"}, {"body", {{"token", "pinned-node-token"}}}});
  // The first round passes a null trust pointer, so the CA can only come from the MeshCACert
  // setting; the second passes a trust object loaded from the same file.
  for (bool explicitTrust : {false, true}) {
    SCOPED_TRACE(explicitTrust ? "the node's trust" : "the setting's CA file");
    std::remove(cfg.IdentityPath.c_str());
    // The first round leaves a fetched token in the file, so each round starts again from a record
    // without one.
    Enrollment tokenless;
    tokenless.ID = "node-8";
    tokenless.MeshIP = "100.64.0.8";
    ASSERT_TRUE(SaveEnrollment(cfg.IdentityPath, tokenless));
    CoordinatorTrustPtr trust;
    if (explicitTrust) {
      auto loaded = CoordinatorTrust::Load(cfg.MeshCACert);
      ASSERT_TRUE(loaded);
      trust = *loaded;
    }
    auto e = RunAwait(LoadOrEnroll(base::Context::Background(), cfg, &log.logger, trust));
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Token, "pinned-node-token");
    EXPECT_TRUE(log.Lines("node_token_request_failed").empty()) << log.All();
  }
  // One request in each of the two rounds.
  EXPECT_EQ(fake.Requests("/v1/auth/node-token").size(), 2u);
}

}  // namespace
}  // namespace kavren::agent
