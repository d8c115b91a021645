"""Backend health checks against real backends: the node probes every backend of its routes on each health
tick (5 s with the 10 s sync) and reports route statuses to the coordinator; a backend that keeps refusing
opens its circuit after 5 failures, and one that comes back is found again once the cool-down has passed.

Runs for about 45 s: the failures, the cool-down and the ticks are the node's real timings.
"""

import re
import time

from conftest import free_port
from support.deadlines import scaled
from support.edge_env import API_TOKEN, edge_node, service
from support.nginx import Nginx

STATUS_PATH = "/v1/ingress/status"
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")


def status_items(fake):
    """Every reported item, oldest first, with the time its report arrived."""
    items = []
    for req in fake.requests(STATUS_PATH):
        for item in req.json()["services"]:
            items.append((req, item))
    return items


def wait_for_status(fake, route_id, pred, timeout):
    """The first reported item of route_id that satisfies pred, waiting at most timeout seconds."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        for _, item in status_items(fake):
            if item["id"] == route_id and pred(item):
                return item
        assert time.monotonic() < deadline, (
            f"no matching status for {route_id} within {timeout}s: "
            f"{[(i['id'], i['status'], i['status_message']) for _, i in status_items(fake)]}")
        time.sleep(0.2)


def test_statuses_follow_the_backends(start_node, tmp_path):
    closed = free_port()
    with Nginx(tmp_path / "up") as up, Nginx(tmp_path / "v6", listen=["[::1]:0"]) as v6:
        services = [
            service("pool", "pool.example", backends=[
                {"ip": "127.0.0.1", "port": up.port, "weight": 1, "healthy": True},
                {"ip": "127.0.0.1", "port": closed, "weight": 1, "healthy": True},
            ]),
            service("v6", "v6.example", v6.port, ip="::1"),
        ]
        with edge_node(start_node, services) as env:
            fake = env.coordinator
            fake.expect_token(STATUS_PATH, API_TOKEN)
            refused = f"dial tcp 127.0.0.1:{closed}: connect: connection refused"

            # The first cycle runs right after the first sync.
            healthy = wait_for_status(fake, "v6", lambda i: i["status"] == "healthy", 15)
            assert healthy["status_message"] == ""
            assert RFC3339_UTC.match(healthy["status_checked"]), healthy
            degraded = wait_for_status(fake, "pool", lambda i: i["status"] == "degraded"
                                       and i["status_message"].startswith("backend pool"), 15)
            assert degraded["status_message"] == f"backend pool degraded: {refused} (1/2 healthy)"
            first_failure = time.monotonic()

            # Five refused probes (one per tick) open the circuit; the next cycle reports it without dialling.
            opened = wait_for_status(fake, "pool", lambda i: "circuit open" in i["status_message"], 45)
            assert opened["status"] == "degraded"
            assert opened["status_message"] == (
                f"backend pool degraded: circuit open, in cooldown: {refused} (1/2 healthy)")
            assert time.monotonic() - first_failure >= 4 * 5 - 1

            # The backend comes back: after the cool-down one probe is let through and closes the circuit.
            with Nginx(tmp_path / "back", listen=[f"127.0.0.1:{closed}"]):
                back = wait_for_status(fake, "pool", lambda i: i["status"] == "healthy", 30)
                assert back["status_message"] == "all backends are healthy"

            assert fake.token_violations() == []
            # The IPv6 route was only ever the sync's placeholder or healthy.
            v6_statuses = {i["status"] for _, i in status_items(fake) if i["id"] == "v6"}
            assert v6_statuses <= {"active", "healthy"}
            # Stopped while the coordinator still answers: a cycle after the coordinator went away would fail
            # its push for that reason alone.
            result = env.node.stop()
        assert result.returncode == 0
        # A cycle's report still in flight when the stop signal came is cut short by it; no other push fails.
        push_errors = [line for line in result.lines if line["msg"] == "status_push_error"]
        assert len(push_errors) <= 1 and all(e["error"].endswith("context canceled") for e in push_errors), \
            push_errors
