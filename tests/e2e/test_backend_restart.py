"""A backend's graceful restart under steady traffic: nginx reloads (each old worker closes every idle
keep-alive connection the node pooled, all at once) while clients keep sending requests through the node."""
from __future__ import annotations

import os
import signal
import threading
import time

from support.edge_env import _SNIConnection, edge_node, node_port, sanitizer_report, service
from support.nginx import Nginx

CLIENTS = 32
RELOADS = 12
PER_RELOAD = 2 * CLIENTS  # answers awaited after each restart


def test_graceful_backend_restarts_cost_no_request(start_node, tmp_path):
    with Nginx(os.path.join(tmp_path, "nginx")) as ng:
        with edge_node(start_node, [service("ng", "ng.test", ng.port)]) as env:
            port = node_port(env.node)
            stop = threading.Event()
            statuses: dict[int, int] = {}
            errors: list[str] = []
            lock = threading.Lock()

            def client() -> None:
                conn = _SNIConnection(port, "ng.test", 30)
                try:
                    while not stop.is_set():
                        conn.request("GET", "/", headers={"Host": "ng.test"})
                        resp = conn.getresponse()
                        body = resp.read()
                        with lock:
                            statuses[resp.status] = statuses.get(resp.status, 0) + 1
                            if resp.status != 200:
                                errors.append(body.decode(errors="replace"))
                except Exception as e:  # noqa: BLE001 - any client failure is a finding
                    with lock:
                        errors.append(repr(e))
                finally:
                    conn.close()

            def answered() -> int:
                with lock:
                    return sum(statuses.values()) + len(errors)

            def wait_answers(count: int) -> None:
                deadline = time.monotonic() + 60
                while answered() < count:
                    assert time.monotonic() < deadline, (statuses, errors)
                    time.sleep(0.05)

            threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
            for t in threads:
                t.start()
            wait_answers(2 * CLIENTS)  # every client's connection is pooled upstream by now
            for _ in range(RELOADS):
                ng.proc.send_signal(signal.SIGHUP)  # a graceful restart: new workers, old ones finish and close
                # Traffic goes on across the restart; the next one comes once this one's old worker is done.
                wait_answers(answered() + PER_RELOAD)
                time.sleep(0.5)
            stop.set()
            for t in threads:
                t.join(timeout=30)
            assert not any(t.is_alive() for t in threads)
            result = env.node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
            proxy_errors = [line for line in result.stdout.splitlines() if '"ingress_proxy_error"' in line]
            assert (errors, proxy_errors) == ([], []), statuses
