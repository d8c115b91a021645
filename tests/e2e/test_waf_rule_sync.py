"""The node pulls its managed WAF rules from the coordinator at start-up, with the API token, and logs what it
installed; a rule that does not compile is named in a warn line and left out."""
from __future__ import annotations

from support.edge_env import API_TOKEN, edge_node, log_line
from support.fake_coordinator import WAF_RULES_PATH, FakeCoordinator


def test_rules_are_pulled_at_start_with_the_api_token(start_node):
    with FakeCoordinator() as fake:
        fake.expect_token(WAF_RULES_PATH, API_TOKEN)
        fake.set_waf_rules([
            {"id": "m-1", "name": "managed one", "pattern": "evil", "enabled": True, "priority": 5},
            {"id": "m-2", "name": "broken", "pattern": "a(b", "enabled": True},
            {"id": "m-3", "name": "switched off", "pattern": "x", "enabled": False},
        ])
        with edge_node(start_node, [], coordinator=fake) as env:
            broken = log_line(env.node, "waf_remote_rule_compile_failed", timeout=20)
            assert (broken["level"], broken["rule_id"], broken["name"]) == ("warn", "m-2", "broken")
            synced = log_line(env.node, "waf_remote_rules_synced", timeout=20)
            assert synced["level"] == "info"
            assert synced["managed_rule_count"] == 1
            assert synced["active_rule_count"] == synced["baseline_rule_count"] + 1
            first = fake.requests(WAF_RULES_PATH)[0]
            assert (first.method, first.answered_status) == ("GET", 200)
            assert fake.token_violations() == []
