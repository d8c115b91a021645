"""A real TLS ClientHello as bytes, for tests that talk to the SNI router without finishing a handshake."""

import ssl


def client_hello(server_name="localhost"):
    """A ClientHello record from Python's TLS stack naming server_name (None: without a server name)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        return outgoing.read()
    raise AssertionError("the TLS client finished a handshake without a server")
