/*
 * Feeds fixed JSON texts to DecodeHeartbeatResponse and checks that a full answer keeps its exact
 * values, that null records count as absent, and that one wrong type fails the whole answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/heartbeat_records.h"

namespace kavren::agent {
namespace {

// The numbers are chosen to show lost precision: 9007199254740993 is 2^53 + 1, which a double
// cannot hold, and 4294967296 is 2^32, one more than 32 bits can. The unknown future_key must be
// ignored, so that a newer coordinator can add fields.
TEST(HeartbeatAnswer, FullAnswerDecodes) {
  auto h = DecodeHeartbeatResponse(R"({"id":"n1","is_exit_node":false,"selected_exit_node_id":"",
    "commands":[{"id":"c1","type":"collect","paths":["/var/log"],"params":{"depth":"2"},
                 "requested_at":"2026-01-02T03:04:05.25Z"}],
    "remote_ssh":{"enabled":true,"port":2222,"authorized_keys":["ssh-ed25519 AAAA"]},
    "router_lan_exit":{"supported":true,"ready":false,"state":"idle","active_policy_version":9007199254740993,
                       "active_exits":[{"peer_id":"p","mesh_ipv4":"100.64.0.2"}]},
    "exposure":{"mode":"lockdown"},"masquerade":true,"mesh_cert":"CERT","mesh_key":"KEY",
    "sshca_rotation_id":4294967296,"auto_update":{"enabled":true,"strategy":"auto","rollout_dry_run":true},
    "future_key":{"anything":[1]}})");
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->Commands.size(), 1u);
  EXPECT_EQ(h->Commands[0].Params.at("depth"), "2");
  // The fraction .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(h->Commands[0].RequestedAt, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 250000000));
  ASSERT_TRUE(h->RemoteSSH && h->RouterLANExit && h->Exposure && h->AutoUpdate);
  EXPECT_EQ(h->RemoteSSH->Port, 2222);
  EXPECT_EQ(h->RouterLANExit->ActivePolicyVersion, 9007199254740993LL);
  EXPECT_EQ(h->RouterLANExit->ActiveExits.at(0).MeshIPv4, "100.64.0.2");
  EXPECT_TRUE(h->Exposure->UpdatedAt.IsZero()) << "no updated_at: the zero time";
  EXPECT_EQ(h->SSHCARotationID, 4294967296LL);
  EXPECT_TRUE(h->AutoUpdate->RolloutDryRun);
  EXPECT_EQ(h->MeshCert, "CERT");

  auto bare = DecodeHeartbeatResponse(R"({"id":"n1","commands":null,"remote_ssh":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->RemoteSSH || bare->AutoUpdate) << "absent records stay absent";
}

// There is no partial result: an error deep inside a nested record rejects everything. 1.5 is not
// rounded to an integer, "yesterday" is a string but not a time, and an array is not an answer
// even when empty.
TEST(HeartbeatAnswer, AWrongTypeAnywhereFailsTheWholeAnswer) {
  const char* cases[] = {
      R"({"remote_ssh":{"port":"22"}})",
      R"({"remote_ssh":{"port":4294967296}})",  // wider than the platform word
      R"({"commands":[{"params":{"depth":2}}]})",
      R"({"commands":[{"requested_at":"yesterday"}]})",
      R"({"router_lan_exit":{"active_exits":[{"peer_id":7}]}})",
      R"({"exposure":{"updated_at":5}})",
      R"({"auto_update":{"enabled":"yes"}})",
      R"({"sshca_rotation_id":1.5})",
      R"([])",
  };
  for (const char* body : cases) EXPECT_FALSE(DecodeHeartbeatResponse(body)) << body;
}

}  // namespace
}  // namespace kavren::agent
