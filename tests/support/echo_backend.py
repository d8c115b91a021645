"""A TCP echo backend on loopback for relay tests: every connection gets back what it sends, and its end
once it has ended its own side.

    echo = EchoBackend()   # listening at once on 127.0.0.1:echo.port
    ...
    echo.stop()
"""
import socket
import threading


class EchoBackend:
    """A TCP echo on loopback; it ends its side once the peer has ended its own, or after `idle` seconds of
    silence."""

    def __init__(self, idle: float = 60.0) -> None:
        self.idle = idle
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(self.idle)
        try:
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self) -> None:
        self.sock.close()
