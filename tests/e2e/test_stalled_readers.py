"""A client that stops reading holds no backend connection for long: an HTTP/2 client that never opens its
flow-control window, on as many streams as the node allows, sees every stream reset once the node's write
stall time-out (60 s without a byte of progress) has run out, and the backend connections of those streams
are closed. The client is Debian's python3-h2, driving the frames itself.
"""
from __future__ import annotations

import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

from support.backend_http import BackendProcess
from support.deadlines import scaled
from support.edge_env import edge_node, node_port, service, tls_context

STREAMS = 250  # the node's concurrent stream limit
STALL = 60  # seconds without progress before the node gives a response up
BODY = 4_000_000  # far more than the socket buffers take


def established_to(port: int) -> int:
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def test_zero_window_streams_are_reset_and_free_their_backend_connections(start_node):
    with BackendProcess() as be, edge_node(start_node, [service("big", "big.test", be.port)]) as env:
        raw = socket.create_connection(("127.0.0.1", node_port(env.node)), 10)
        sock = tls_context(("h2",)).wrap_socket(raw, server_hostname="big.test")
        assert sock.selected_alpn_protocol() == "h2"
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        # A window of zero for every stream: the node may send heads but no body byte, ever.
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        for _ in range(STREAMS):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "big.test"),
                                    (":path", f"/big?n={BODY}")], end_stream=True)
        sock.sendall(conn.data_to_send())

        heads, resets, codes = {}, {}, set()
        most_backend = 0
        started = time.monotonic()
        sock.settimeout(1.0)

        def resets_due_by() -> float:
            # Bounded: each reset is due about STALL seconds after its head, and the heads come within the
            # first of those seconds (a loaded machine may take a while to dial 250 backend connections).
            last_head = max(heads.values(), default=0.0)
            return started + max(last_head, scaled(10)) + STALL + scaled(10)

        while len(resets) < STREAMS and time.monotonic() < resets_due_by():
            try:
                data = sock.recv(65536)
            except socket.timeout:
                data = b""
            else:
                assert data, "the node closed the connection instead of resetting the streams"
            for event in conn.receive_data(data) if data else []:
                if isinstance(event, h2.events.ResponseReceived):
                    heads[event.stream_id] = time.monotonic() - started
                elif isinstance(event, h2.events.StreamReset):
                    resets[event.stream_id] = time.monotonic() - started
                    codes.add(event.error_code)
                elif isinstance(event, h2.events.DataReceived):
                    raise AssertionError(f"body bytes on stream {event.stream_id} through a closed window")
            # Settings and ping acknowledgements only: never a WINDOW_UPDATE.
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
            most_backend = max(most_backend, established_to(be.port))

        assert len(heads) == STREAMS, len(heads)
        # Every stream held a backend connection while it waited on the client.
        assert most_backend >= STREAMS, most_backend
        assert len(resets) == STREAMS, f"{len(resets)} of {STREAMS} streams reset"
        assert codes == {h2.errors.ErrorCodes.CANCEL}, codes
        # No stream is given up before its body has waited the whole stall period.
        early = sorted((resets[sid] - heads[sid], sid) for sid in resets)[:5]
        assert early[0][0] >= STALL - 5, early

        # Their backend connections are closed with them (an unfinished body never goes back to the pool).
        deadline = time.monotonic() + scaled(15)
        while established_to(be.port) > 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert established_to(be.port) == 0, established_to(be.port)

        # The connection itself still serves.
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "big.test"),
                                (":path", "/peer")], end_stream=True)
        conn.increment_flow_control_window(1 << 20, stream_id=None)
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
        sock.sendall(conn.data_to_send())
        answered = False
        deadline = time.monotonic() + scaled(10)
        while not answered and time.monotonic() < deadline:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            assert data, "connection closed"
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    answered = True
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
        assert answered
        sock.close()
