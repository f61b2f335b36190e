"""One host on the board's network sending SIP over TCP and TLS as fast as
the daemon takes it: OPTIONS floods that read their answers or never do,
INVITEs never acknowledged, connections left idle or holding unfinished
heads. Used by the end-to-end
tests and by bench/sip_stream_flood_bench.py."""

import errno
import os
import selectors
import socket
import ssl
import threading
import time


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(scratch, source, target, port, rcvbuf=0, tls=False, timeout=5):
    """A connection from source (an address of the namespace) to target:port;
    over TLS once the handshake is done when tls."""
    s = scratch.ns_socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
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


def options(target, source, port, proto, n, pad=0):
    """An OPTIONS; pad: bytes of a Via parameter, which its answer repeats."""
    return ("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/%s %s:%d;branch=z9hG4bK-fl%d;rport%s\r\nMax-Forwards: 70\r\n"
            "From: <sip:flood@%s>;tag=f%d\r\nTo: <sip:%s>\r\nCall-ID: %d@flood\r\nCSeq: 1 OPTIONS\r\n"
            "Content-Length: 0\r\n\r\n" % (target, proto, source, port, n, ";pad=" + "p" * pad if pad else "",
                                              source, n, target, n)).encode()


def invite(user):
    """A request maker like options(): INVITEs to user that never get their
    ACK, each a call of its own."""
    def make(target, source, port, proto, n, pad=0):
        return ("INVITE sip:%s@%s SIP/2.0\r\nVia: SIP/2.0/%s %s:%d;branch=z9hG4bK-in%d;rport\r\nMax-Forwards: 70\r\n"
                "From: <sip:flood@%s>;tag=i%d\r\nTo: <sip:%s@%s>\r\nCall-ID: %d@invite-flood\r\nCSeq: 1 INVITE\r\n"
                "Contact: <sip:flood@%s:%d;transport=%s>\r\nContent-Length: 0\r\n\r\n"
                % (user, target, proto, source, port, n, source, n, user, target, n, source, port,
                   proto.lower())).encode()
    return make


class Flood:
    """Requests (OPTIONS, or what request makes) on every connection as fast
    as each takes them, from one thread; answers read on those that read
    (reading=True), never on the others. Counts requests sent, 200 answers
    and 503 answers read. pad: see options()."""

    def __init__(self, conns, target, reading=True, pad=0, request=options):
        self.target = target
        self.reading = reading
        self.pad = pad
        self.request = request
        self.sel = selectors.DefaultSelector()
        self.sent = 0
        self.answers = 0
        self.refused = 0
        self.retry_after = 0  # Retry-After lines read
        self.closed = 0   # connections the daemon closed
        self.conns = conns
        self.stop_flag = False
        self.n = 0
        for c in conns:
            c.setblocking(False)
            host, port = c.getsockname()[:2]
            proto = "TLS" if isinstance(c, ssl.SSLSocket) else "TCP"
            state = {"pending": b"", "host": host, "port": port, "proto": proto, "tail": b""}
            self.sel.register(c, selectors.EVENT_WRITE | (selectors.EVENT_READ if reading else 0), state)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _batch(self, st):
        out = []
        for _ in range(100 if not self.pad else 4):
            self.n += 1
            out.append(self.request(self.target, st["host"], st["port"], st["proto"], self.n, self.pad))
        return b"".join(out)

    def _drop(self, c):
        self.sel.unregister(c)
        self.closed += 1

    def _run(self):
        while not self.stop_flag and self.sel.get_map():
            for key, events in self.sel.select(0.2):
                c, st = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_READ or isinstance(c, ssl.SSLSocket) and c.pending():
                        data = c.recv(262144)
                        if not data:
                            self._drop(c)
                            continue
                        # what a read cut in two is counted once
                        tail, data = st["tail"], st["tail"] + data
                        self.answers += data.count(b"SIP/2.0 200") - tail.count(b"SIP/2.0 200")
                        self.refused += data.count(b"SIP/2.0 503") - tail.count(b"SIP/2.0 503")
                        self.retry_after += data.count(b"\r\nRetry-After: ") - tail.count(b"\r\nRetry-After: ")
                        st["tail"] = data[-14:]
                    if events & selectors.EVENT_WRITE:
                        if not st["pending"]:
                            st["pending"] = self._batch(st)
                        n = c.send(st["pending"])
                        # whole requests only are counted
                        before = st["pending"].count(b" SIP/2.0\r\n")
                        st["pending"] = st["pending"][n:]
                        self.sent += before - st["pending"].count(b" SIP/2.0\r\n")
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except OSError as e:
                    if e.errno not in (errno.EAGAIN,):
                        self._drop(c)

    def open_count(self):
        return len(self.sel.get_map())

    def stop(self):
        self.stop_flag = True
        self.thread.join(10)
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def anonymous_kb(pid):
    """The process's anonymous memory (smaps_rollup), which does not depend on
    what else maps its libraries."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Holders:
    """count connections from source kept open on the daemon, reopened as
    it closes them: "bare-tls" to 5061 that never begin the handshake,
    "head" to 5060 that send an unfinished head of head_bytes."""

    def __init__(self, scratch, source, target, kind, count, head_bytes=60000):
        self.scratch, self.source, self.target = scratch, source, target
        self.kind, self.count, self.head_bytes = kind, count, head_bytes
        self.conns = []
        self.opened = 0
        self.refresh()

    def refresh(self):
        """Reopens what was closed; returns how many were."""
        alive = [c for c in self.conns if not closed_by_peer(c)]
        for c in self.conns:
            if c not in alive:
                c.close()
        gone = len(self.conns) - len(alive)
        self.conns = alive
        while len(self.conns) < self.count:
            try:
                c = connect(self.scratch, self.source, self.target, 5061 if self.kind == "bare-tls" else 5060)
                if self.kind == "head":
                    c.sendall(b"OPTIONS sip:%s SIP/2.0\r\nX-Long: " % self.target.encode() + b"a" * self.head_bytes)
            except OSError:
                break
            self.conns.append(c)
            self.opened += 1
        return gone

    def close(self):
        for c in self.conns:
            c.close()


class _OwnNamespace:
    """Sockets of the namespace the process runs in."""

    @staticmethod
    def ns_socket(family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return socket.socket(family, kind)


def main():
    """Run inside the board's namespace (ip netns exec): one kind of load
    from one source address; a JSON line of counts every second."""
    import argparse
    import json
    ap = argparse.ArgumentParser(description=main.__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--mode", choices=("flood", "deaf", "head", "bare-tls", "invite"), required=True)
    ap.add_argument("--tcp", type=int, default=0, help="connections to 5060 (flood, deaf, invite)")
    ap.add_argument("--tls", type=int, default=0, help="connections to 5061 (flood, deaf, invite)")
    ap.add_argument("--user", default="999", help="whom the INVITEs call (invite)")
    ap.add_argument("--count", type=int, default=0, help="connections held (head, bare-tls)")
    ap.add_argument("--pad", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    ns = _OwnNamespace()
    t0 = time.monotonic()
    if a.mode in ("flood", "deaf", "invite"):
        rcvbuf = 4096 if a.mode == "deaf" else 0
        load = Flood([connect(ns, a.source, a.target, 5060, rcvbuf) for _ in range(a.tcp)] +
                     [connect(ns, a.source, a.target, 5061, rcvbuf, tls=True) for _ in range(a.tls)],
                     a.target, a.mode != "deaf", a.pad, invite(a.user) if a.mode == "invite" else options)
        while time.monotonic() - t0 < a.seconds:
            time.sleep(1)
            counts = {"sent": load.sent, "answers": load.answers, "closed": load.closed}
            if a.mode == "invite":
                counts["refused"] = load.refused
            print(json.dumps(counts), flush=True)
        load.stop()
    else:
        load = Holders(ns, a.source, a.target, a.mode, a.count)
        closed = 0
        while time.monotonic() - t0 < a.seconds:
            time.sleep(1)
            closed += load.refresh()
            print(json.dumps({"opened": load.opened, "closed": closed}), flush=True)
        load.close()


if __name__ == "__main__":
    main()
