"""One host on the board's network holding SIP connections over TCP and
TLS to the daemon."""

import os
import socket
import ssl


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(scratch, source, target, port, tls=False, timeout=5):
    """A connection from source (an address of the namespace) to target:port;
    over TLS once the handshake is done when tls."""
    s = scratch.ns_socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((target, port))
    if tls:
        s = client_context().wrap_socket(s)
    return s


def closed_by_peer(sock, timeout=0.0):
    """True when the other side closed (or reset) the connection."""
    sock.settimeout(timeout)
    try:
        return sock.recv(65536) == b""
    except (socket.timeout, BlockingIOError, ssl.SSLWantReadError):
        return False
    except OSError:
        return True


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))
