"""The table of clearing: every family of the demo's board crossed with every
way a call ends, on the demo's board as the demo sets it up (demo_board.py),
each family's far calls going to a phone of the test's (sip_peer.py)
registered under a number of its own. A cell is one call (two for the
second call while the first is up) and what follows it: every channel of
the family Idle again within the family's release bound, nothing of either
phone's calls left open, and the next call through the pair connects (each
cell that leaves no answered call is followed by one that does). Families
run side by side; a cell that fails is run again alone, with nothing else on
the board, before it counts.

What the caller should see comes from the families' behaviour: most answer
their SIP caller when the far end answers and pass a refusal or a clearing
on. PPS (into PPS or DS) and МБ answer their caller once their own call
signal has played, before the far end rings: their caller gives up with
BYE, and a refusal from the far end reaches a PPS caller as D (a BYE, or
603 when D beats the answer); an МБ line has no clearing signal, so
neither side learns of the other's end and each hangs up itself. An FXO
line into an FXS line refuses the ringing line by seizing it for 500 ms,
which the FXS line takes as an answer. An E&M far end refuses with busy
tone in band: its caller waits for the 135 s no-answer limit or gives up.
The families' no-answer limits are minutes long: the cells ring for a few
seconds and the caller gives up; LINEGW_CLEARING_LONG=1 waits for each
family's limit instead (not in CI)."""

import http.client
import json
import os
import socket
import threading
import time
import urllib.parse

import demo_board as board
from sip_peer import SipPeer

PRI_B = [ts for ts in range(1, 64) if ts not in (0, 16, 32, 48)]
SS7_CIRCUITS = list(board.SS7_CIRCUITS[0]) + list(board.SS7_CIRCUITS[1])
CAS = {family: (a, b, code) for family, a, b, code in board.CAS_PAIRS}

# A call is held this long before it is cleared; the no-answer cell rings
# this long before the caller gives up; the far end answers this long
# after it rang.
HOLD_S = 1.0
NO_ANSWER_S = 4.0
ANSWER_AFTER_S = 0.3
LONG = os.environ.get("LINEGW_CLEARING_LONG") == "1"
# Unless a family ends an unanswered call sooner (MFC-R2 120 s, АДАСЭ,
# E&M and SL 135 s), the proxy does after 3 minutes without a final
# answer (RFC 3261's timer C), before the 600 s of 1IND and R1.5.
PROXY_LIMIT_S = 180


class Family:
    """A family of the demo's board: what its caller dials, the number its
    far end calls (the test's phone), its channels (and the state each
    shows when idle, "Idle" unless given), how long it may take to be Idle
    after a call and to set one up, how long its caller's unanswered call
    rings before something ends it (s, None: nothing does),
    what its caller gets when the far end refuses 486 and 603 ({status:
    outcomes}), and what a caller sees of it: answered early, by its
    line's call signal; a clearing signal; more than one call at a time."""

    def __init__(self, name, dial, callee, channels, refused, release_s=3, setup_s=15, limit_s=PROXY_LIMIT_S,
                 early=False, clears=True, parallel=False, idle=None):
        self.name, self.dial, self.callee, self.channels = name, dial, callee, channels
        self.refused = refused
        self.release_s, self.setup_s, self.limit_s = release_s, setup_s, limit_s
        self.early, self.clears, self.parallel = early, clears, parallel
        self.idle = idle or {}

    def expected(self, way):
        """The outcomes the caller may see (sip_peer.Call.outcome()); None:
        whatever its no-answer limit brings (recorded only)."""
        if way == "no answer" and LONG and self.limit_s:
            return None
        if way in ("486", "603"):
            return self.refused[int(way)]
        if way == "callee BYE" and self.clears:
            return {"200 bye received"}
        if way in ("CANCEL while ringing", "no answer") and self.early:
            return {"200 bye sent"}
        if way in ("CANCEL before ring", "CANCEL while ringing", "no answer"):
            return {"487"}
        return {"200 bye sent"}


def cas(family, name, callee, refused, **kw):
    a, b, code = CAS[family]
    dial = code if family in board.FIXED_DESTINATION else code + callee
    return Family(name, dial, callee, [a, b], refused, **kw)


def same(*outcomes):
    return {486: set(outcomes), 603: set(outcomes)}


SPANS = {16: "Up", 48: "Up"}
LINKS = {board.SS7_LINKS[0]: "Up", board.SS7_LINKS[1]: "Up"}
# The refusals: a span clears its SIP caller (603 with the cause), an SS7
# circuit answers it by the cause of the far REL (17: 486, 21: 403); a CAS
# trunk's busy signal gives 486, a clear-back 603.
FAMILIES = [
    Family("PRI net>user", "9211", "211", PRI_B + list(SPANS), same("603"), idle=SPANS, parallel=True),
    Family("PRI user>net", "8212", "212", PRI_B + list(SPANS), same("603"), idle=SPANS, parallel=True),
    Family("SS7 0-0-1>0-0-2", "7213", "213", SS7_CIRCUITS + list(LINKS), {486: {"486"}, 603: {"403"}},
           idle=LINKS, parallel=True),
    Family("SS7 0-0-2>0-0-1", "6214", "214", SS7_CIRCUITS + list(LINKS), {486: {"486"}, 603: {"403"}},
           idle=LINKS, parallel=True),
    cas("R2", "MFC-R2", "215", same("486"), limit_s=120),
    cas("R2DTMF", "R2DTMF", "216", same("603")),
    cas("1IND", "1IND", "217", same("486"), setup_s=25),
    cas("R1.5", "R1.5", "218", same("603"), setup_s=25),
    cas("АДАСЭ", "АДАСЭ", "219", same("486"), limit_s=135, release_s=4),
    cas("PPS", "PPS", "220", same("603", "200 bye received"), early=True),
    cas("DS", "PPS into DS", "221", same("603", "200 bye received"), early=True),
    cas("МБ", "МБ", "222", same("200 bye sent"), early=True, clears=False, limit_s=None),
    cas("EM", "E&M", "223", same("603" if LONG else "487"), limit_s=135),
    cas("SL", "SL", "224", same("486"), limit_s=135),
    # The FXO line waits "ring-timeout" (5 s) for a ring that does not come.
    Family("FXO into FXS", "105", "225", [board.FXO, board.FXO_LINE], same("200 bye received"), release_s=7),
]
# What the daemon logs when a clearing went wrong: a span whose far end
# never acknowledged a release, a clearing applied to a channel holding
# another call.
LOGGED_FAULTS = ("Disconnect timeout", "clearing of another call")

# Families that share channels run one after the other.
SHARED = {"PRI net>user": "PRI", "PRI user>net": "PRI", "SS7 0-0-1>0-0-2": "SS7", "SS7 0-0-2>0-0-1": "SS7"}

WAYS = ["CANCEL before ring", "CANCEL while ringing", "486", "603", "caller BYE", "callee BYE", "second call",
        "no answer"]
# Each way that leaves no answered call is followed by one that does.
# The callee's BYE is followed by an answered call: a family that keeps
# something of a call cleared from the far side shows it there.
ORDER = ["caller BYE", "CANCEL before ring", "callee BYE", "second call", "CANCEL while ringing", "486",
         "check", "603", "check", "no answer", "check"]


def settings(families):
    """The demo's channels that the families use, each far call going to
    the family's phone."""
    out = board.channels()
    for f in FAMILIES:
        if f.name in ("PPS", "PPS into DS", "МБ"):
            out[f.channels[1]]["hotline"] = "%s@%s" % (f.callee, board.ADDRESS)
    fxo = next(f for f in FAMILIES if f.name == "FXO into FXS")
    out[board.FXO]["hotline"] = "%s@%s" % (fxo.callee, board.ADDRESS)
    used = {ts for f in families for ts in f.channels}
    return {ts: c for ts, c in out.items() if ts in used}


class NsHttp(http.client.HTTPConnection):
    """HTTP to the board's web server from inside its namespace only."""

    def __init__(self, scratch):
        super().__init__("127.0.0.1", 80, timeout=20)
        self.scratch = scratch

    def connect(self):
        self.sock = self.scratch.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect((self.host, self.port))


class Statuses:
    """Reads the states of the watched channels through the web API, one
    request a round, and keeps the recent readings with the times each
    was asked for and answered."""

    def __init__(self, scratch, channels):
        self.http = NsHttp(scratch)
        self.cookie = ""
        self.channels = sorted(set(channels))
        self.cond = threading.Condition()
        self.readings = []   # (asked, answered, {timeslot: state})
        self.busy = {}
        self.stopped = False
        self.call({"cmd": "login", "login": board.WEB_USER, "password": board.WEB_PASSWORD}, "/login.php")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def call(self, request, url="/api.php"):
        body = urllib.parse.urlencode({"json": json.dumps(request, ensure_ascii=False)})
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        for attempt in (0, 1):
            try:
                self.http.request("POST", url, body, headers)
                r = self.http.getresponse()
                data = r.read()
                break
            except (OSError, http.client.HTTPException):
                self.http.close()
                if attempt:
                    raise
        cookies = [v.split(";")[0] for k, v in r.getheaders() if k.lower() == "set-cookie"]
        if cookies:
            self.cookie = "; ".join(cookies)
        return json.loads(data)

    def _run(self):
        ids = {".10.%d.3.0" % (ts + 1): ts for ts in self.channels}
        while not self.stopped:
            asked = time.monotonic()
            try:
                result = self.call({"cmd": "snmpget", "varlist": list(ids)})["result"]
            except (OSError, ValueError, KeyError, http.client.HTTPException):
                time.sleep(0.5)   # the next round tries again; a cell waiting for it says so
                continue
            reading = {}
            for ident, ts in ids.items():
                value = result.get(ident, {}).get("value", "")
                reading[ts] = json.loads(value).get("state") if value else None
            with self.cond:
                self.readings.append((asked, time.monotonic(), reading))
                del self.readings[:-3000]
                self.cond.notify_all()
            time.sleep(0.1)

    def idle_since(self, family, since, timeout):
        """The time the first reading asked for after since was answered
        with every channel of the family idle; None when none was by
        timeout from now (self.busy: the last reading's busy channels)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for asked, answered, reading in self.readings[seen:]:
                    if asked < since:
                        continue
                    busy = {ts: reading.get(ts) for ts in family.channels
                            if reading.get(ts) != family.idle.get(ts, "Idle")}
                    if not busy:
                        return answered
                    self.busy = busy
                seen = len(self.readings)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))

    def close(self):
        self.stopped = True
        self.thread.join(5)
        self.http.close()


class CellFailed(AssertionError):
    pass


class Cell:
    """One way of ending a call for one family; run() fills in what the
    caller saw (answer), how long the pair took to be Idle (idle_s) and
    the problems found."""

    def __init__(self, table, family, way):
        self.t, self.f, self.way = table, family, way
        self.answer, self.idle_s, self.problems = "", None, []
        self.calls = []
        self.first = None

    def fail(self, text):
        raise CellFailed(text)

    def run(self):
        self.callee, self.caller, self.second = self.t.peers[self.f.name]
        self.taken = len(self.callee.taken)
        way = "check" if self.way.startswith("check") else "refused" if self.way in ("486", "603") else self.way
        try:
            getattr(self, "way_" + way.replace(" ", "_").lower())()
            outcome = self.first.outcome()
            expected = self.f.expected("caller BYE" if way == "check" else self.way)
            if expected is not None and outcome not in expected:
                self.problems.append("the caller's call ended %s, not %s" % (outcome, " or ".join(sorted(expected))))
        except CellFailed as e:
            self.problems.append(str(e))
        except Exception as e:  # noqa: BLE001 - a cell's fault is reported with the table
            self.problems.append("%s: %s" % (type(e).__name__, e))
        if self.first is not None and not self.answer:
            self.answer = self.first.summary()
        if self.problems:
            self.clean_up()
        self.settle()
        return not self.problems

    # ---- helpers ----

    def invite(self, peer=None):
        call = (peer or self.caller).invite("sip:%s@%s" % (self.f.dial, board.ADDRESS))
        self.calls.append(call)
        if self.first is None:
            self.first = call
        return call

    def far(self, n=0, timeout=None):
        """The far end's nth call of this cell; None when none came in time."""
        call = self.callee.incoming_call(self.f.setup_s if timeout is None else timeout, self.taken + n)
        if call is not None and call not in self.calls:
            self.calls.append(call)
        return call

    def far_call(self, call, n=0):
        far = self.far(n)
        if far is None:
            self.fail("the far end got no call: %s" % call.summary())
        return far

    def answered(self, call):
        if not call.wait(lambda c: c.final is not None, self.f.setup_s):
            self.fail("the caller has no final answer after %d s: %s" % (self.f.setup_s, call.summary()))
        if not call.answered:
            self.fail("the caller got %s" % call.summary())

    def far_answers(self, call, n=0):
        far = self.far_call(call, n)
        far.ring()
        time.sleep(ANSWER_AFTER_S)
        far.answer()
        return far

    def ended(self, call, timeout, what):
        if not call.wait(lambda c: c.ended is not None, timeout):
            self.fail("%s: still %s after %.0f s" % (what, call.summary(), timeout))

    def stays(self, call, seconds, what):
        if call.wait(lambda c: c.ended is not None, seconds):
            self.fail("%s ended (%s) although nothing tells it" % (what, call.summary()))

    def clean_up(self):
        """After a failure: whatever of the cell's calls is still up is
        given up at both ends, as their users would."""
        while self.far(len([c for c in self.calls if c.role == "uas"]), timeout=0.5) is not None:
            pass
        for call in self.calls:
            with call.peer.cond:
                if call.role == "uac":
                    call.give_up()
                elif call.final is None:
                    call.refuse(480)
                elif call.answered and call.ended is None:
                    call.bye()

    def settle(self):
        """After the cell: every call of both phones over, the pair Idle
        within the family's release bound, counted from the end of the
        last call."""
        deadline = time.monotonic() + self.f.release_s + 5
        for call in self.calls:
            if not call.wait(lambda c: c.over, max(0.1, deadline - time.monotonic())):
                self.problems.append("left open at the %s: %s %s" % (
                    "caller" if call.role == "uac" else "callee", call.summary(), [t for _, t in call.log]))
        for peer in (self.callee, self.caller, self.second):
            if peer.unexpected:
                self.problems.append("the %s's phone got %s" % (peer.user, peer.unexpected))
                peer.unexpected.clear()
        extra = self.far(len([c for c in self.calls if c.role == "uas"]), timeout=0)
        if extra is not None:
            self.problems.append("an unexpected far call: %s" % extra.summary())
            extra.refuse(480)
        ends = [c.ended_at for c in self.calls if c.ended_at]
        end = max(ends) if ends else time.monotonic()
        bound = self.f.release_s
        idle = self.t.statuses.idle_since(self.f, end, max(0, end + bound - time.monotonic()) + 2)
        if idle is None:
            self.problems.append("not Idle %d s after the call: %s" % (bound, self.t.statuses.busy))
            # What is left may clear by its own timers before the next cell.
            self.t.statuses.idle_since(self.f, time.monotonic(), 30)
            return
        self.idle_s = max(0.0, idle - end)
        if self.idle_s > bound:
            self.problems.append("Idle only %.1f s after the call" % self.idle_s)

    # ---- the ways ----

    def way_caller_bye(self, hold=HOLD_S):
        call = self.invite()
        far = self.far_answers(call)
        self.answered(call)
        time.sleep(hold)
        call.bye()
        if self.f.clears:
            self.ended(far, 10, "the far end")
        else:
            self.stays(far, 3, "the far end's call")
            far.bye()

    def way_check(self):
        self.way_caller_bye(hold=0.2)

    def way_callee_bye(self):
        call = self.invite()
        far = self.far_answers(call)
        self.answered(call)
        time.sleep(HOLD_S)
        far.bye()
        if self.f.clears:
            self.ended(call, 10, "the caller")
        else:
            self.stays(call, 3, "the caller's call")
            call.bye()

    def way_cancel_before_ring(self):
        call = self.invite()
        if not call.wait(lambda c: c.provisional or c.final is not None, 5):
            self.fail("no 100 Trying")
        time.sleep(0.005)
        call.give_up()
        self.ended(call, self.f.setup_s, "the caller")
        # A far call made meanwhile rang nowhere: it must be cancelled.
        far = self.far(timeout=2)
        if far is not None:
            self.far_ends(far)

    def way_cancel_while_ringing(self):
        call = self.invite()
        far = self.far_call(call)
        far.ring()
        if not call.wait(lambda c: any(s > 100 for s in c.provisional) or c.final is not None, self.f.setup_s):
            self.fail("the caller heard no ringing: %s" % call.summary())
        time.sleep(0.3)
        call.give_up()
        self.ended(call, 10, "the caller")
        self.far_ends(far)

    def far_ends(self, far):
        """The caller gave up: the far end's call goes too, but an МБ line's
        keeps ringing until its callee stops."""
        if self.f.clears:
            self.ended(far, 10, "the far end's call")
        else:
            self.stays(far, 2, "the far end's call")
            far.refuse(480)

    def way_refused(self):
        call = self.invite()
        far = self.far_call(call)
        far.refuse(int(self.way))
        if not self.f.clears:
            # Nothing tells an МБ caller: it hangs up.
            self.answered(call)
            self.stays(call, 2, "the caller's call")
            call.bye()
        elif self.f.limit_s and "487" in self.f.refused[486]:
            # Busy tone in band: the caller gives up.
            self.stays(call, NO_ANSWER_S, "the caller's call")
            call.give_up()
        self.ended(call, self.f.limit_s + 30 if LONG and self.f.limit_s else 10, "the caller")

    def way_second_call(self):
        call = self.invite()
        far = self.far_answers(call)
        self.answered(call)
        second = self.invite(self.second)
        if self.f.parallel:
            far2 = self.far_answers(second, 1)
            self.answered(second)
            second.bye()
            self.ended(far2, 10, "the second far call")
        else:
            self.ended(second, 10, "the second caller")
            if second.outcome() != "486":
                self.problems.append("the second caller got %s, not 486" % second.summary())
        if call.ended is not None or far.ended is not None:
            self.problems.append("the first call ended with the second: %s / %s" % (call.summary(), far.summary()))
        call.bye()
        if self.f.clears:
            self.ended(far, 10, "the far end")
        else:
            far.bye()
        self.answer = "%s; second: %s" % (call.summary(), second.summary())

    def way_no_answer(self):
        call = self.invite()
        far = self.far_call(call)
        far.ring()
        if LONG and self.f.limit_s:
            started = time.monotonic()
            self.ended(call, self.f.limit_s + 30, "the caller")
            self.answer = "%s after %.0f s" % (call.summary(), time.monotonic() - started)
            self.ended(far, 10, "the far end's call")
            return
        self.stays(call, NO_ANSWER_S, "the caller's call")
        if far.ended is not None:
            self.problems.append("the far end's call ended: %s" % far.summary())
        call.give_up()
        self.ended(call, 10, "the caller")
        self.far_ends(far)


class Table:
    """The demo's board with the families' phones; run() fills results:
    {(family, way): [Cell, ...]} (a second Cell when it was run again
    alone)."""

    def __init__(self, scratch, families, log_level="6", progress=None):
        self.s, self.families, self.progress = scratch, families, progress
        board.prepare(scratch, "A")
        sim = scratch.start_sim()
        board.modules(sim, "A")
        self.d = scratch.start("-l", log_level)
        self.d.wait_until("the web server listens", lambda: scratch.listening("t", 80), 60)
        scratch.run("ip", "addr", "replace", board.ADDRESS + "/24", "dev", "eth0")
        board.wire(scratch)
        api = board.WebApi(scratch.ns, scratch.path("/table-cookies"))
        channels = settings(families)
        refused = {k: v for k, v in api.set_channels(channels).items() if v != "OK"}
        if refused:
            raise AssertionError("channels refused: %s" % refused)
        watched = set()
        for f in families:
            watched.update(f.channels)
            watched.update(f.idle)
        self.statuses = Statuses(scratch, watched)
        self.peers = {}
        for i, f in enumerate(families):
            port = 5200 + 4 * FAMILIES.index(f)
            self.peers[f.name] = (SipPeer(scratch, port, f.callee), SipPeer(scratch, port + 1, "301"),
                                  SipPeer(scratch, port + 2, "302"))
        deadline = time.monotonic() + 90
        types = {ts: c["type"] for ts, c in channels.items()}
        while api.not_idle(types):
            if time.monotonic() > deadline:
                raise AssertionError("the board is not up: %s" % api.not_idle(types))
            time.sleep(1)
        # The circuits take calls once their points are up, a little after the links.
        if any(ts in channels for ts in board.SS7_LINKS):
            for i in range(len(board.SS7_LINKS)):
                self.d.wait_line(r"SSP%d: SS7 event: SS7_EVENT_UP" % i, 60)
        for callee, _, _ in self.peers.values():
            callee.register()
        self.results = {}

    def close(self):
        self.statuses.close()
        for peers in self.peers.values():
            for p in peers:
                p.close()

    def run_family(self, family, ways):
        previous = None
        for way in ways:
            if way == "check":
                way = "check after " + previous
            previous = way
            cell = Cell(self, family, way)
            started = time.monotonic()
            cell.run()
            self.results.setdefault((family.name, way), []).append(cell)
            if self.progress:
                self.progress("%5.1f s %s %s: %s%s" % (time.monotonic() - started, family.name, way, cell.answer,
                                                    " FAIL %s" % cell.problems if cell.problems else ""))

    def run(self, ways=ORDER):
        groups = {}
        for f in self.families:
            groups.setdefault(SHARED.get(f.name, f.name), []).append(f)
        threads = [threading.Thread(target=lambda fs=fs: [self.run_family(f, ways) for f in fs])
                   for fs in groups.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # A failed cell again, alone, with the check call after it.
        for (name, way), cells in list(self.results.items()):
            if cells[-1].problems:
                family = next(f for f in self.families if f.name == name)
                again = Cell(self, family, way)
                again.run()
                if self.progress:
                    self.progress("again alone: %s %s: %s %s" % (name, way, again.answer, again.problems))
                cells.append(again)
                if not way.startswith("check"):
                    Cell(self, family, "check").run()

    def failures(self):
        out = {k: cells[-1].problems for k, cells in self.results.items() if cells[-1].problems}
        logged = [line for line in self.d.messages() if any(w in line for w in LOGGED_FAULTS)]
        if logged:
            out["the daemon's log"] = logged
        return out

    def report(self):
        """The table as text: a line per family and way, the caller's final
        answer and the time the pair took to be Idle."""
        lines = []
        for f in self.families:
            for way in WAYS + ["check after " + w for w in WAYS]:
                cells = self.results.get((f.name, way))
                if not cells:
                    continue
                c = cells[-1]
                mark = "FAIL " if c.problems else "again" if len(cells) > 1 else "ok   "
                idle = "%.1f s" % c.idle_s if c.idle_s is not None else "-"
                lines.append("%s %-16s %-21s %-40s idle %s%s" % (mark, f.name, way, c.answer, idle,
                                                              "  " + "; ".join(c.problems) if c.problems else ""))
        return "\n".join(lines)
