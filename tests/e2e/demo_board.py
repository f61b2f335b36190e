"""The demo's boards: a configuration with every channel type, the line
model's wiring that joins them, and the web API through which the demo sets
them up as a user of a standalone board would (the configuration file sets
only the module ports).

The main board (A) has both PRI spans back to back, two SS7 points, each
trunk family in a pair, phones on its FXS lines, an FXO line into an FXS
line, an RTP stream, two TAP interfaces back to back, a DEFLECTOR, and FS01
and FO01 modules in its slots. Boards B and C carry the serial modules and
the E&M module: each slot takes one module, so three boards hold them all.
"""

import json
import os
import subprocess

ADDRESS = "10.0.0.1"
USERS = [("201", "demo-201"), ("202", "demo-202")]
WEB_USER, WEB_PASSWORD = "admin", "demo-admin"
CONFERENCE = "conference-factory"
SERVICE_CODES = {"dvoDNDon": "*21", "dvoDNDoff": "*20"}
# Prompts the demo's services play: a second of silence each (the board's
# sound package is not part of the demo).
PROMPTS = ["ivr-dnd.raw", "ivr-set.raw", "ivr-cancelled.raw", "vm-doesnt_exist.raw"]
SOUNDS = "/usr/share/linegw/sounds/"

# Module types in the simulated slots.
FO01, R232, FS01, EM01, R422, R485 = 7, 8, 9, 10, 12, 4

# FXS line flags: flash commands (three-way calls), and room for a late
# hook report on a loaded machine (the flash limit at its longest).
FXS_FLAGS = (1 << 17) | (6 << 18)

PHONES = {225: "101", 226: "102", 227: "103", 228: "104"}   # timeslot: number
PRI_NETWORK, PRI_USER = 16, 48
SS7_LINKS = (65, 97)
SS7_CIRCUITS = ((66, 67, 68, 69), (98, 99, 100, 101))
# Trunk families in pairs, wired back to back: (type, first end, second end,
# code). The first end takes a call to <code><number> and the second places
# it to <number>; the families that reach one fixed destination instead take
# a call to their own number <code> and the second end calls its "hotline".
CAS_PAIRS = [("R2", 129, 161, "51"), ("R2DTMF", 130, 162, "52"), ("1IND", 131, 163, "53"),
             ("R1.5", 132, 164, "54"), ("PPS", 133, 165, "55"), ("АДАСЭ", 134, 166, "56"),
             ("DS", 135, 167, "57"), ("МБ", 136, 168, "58"), ("EM", 137, 169, "59"), ("SL", 138, 170, "50")]
FIXED_DESTINATION = ("PPS", "DS", "МБ")
# PPS and DS lines send D to the station when SIP clears, so that the far end clears too.
SEND_RELEASE = 1 << 16
FXO, FXO_LINE = 229, 230
RTP = 231
TAPS = (232, 233)
DEFLECTOR = 250
# Where the RTP stream goes: a neighbour of eth0 the kernel knows (the
# gateway asks the kernel for the next hop's address, and nothing answers
# ARP here).
RTP_PEER, RTP_PEER_MAC = "10.0.0.2", "02:00:00:00:00:02"
# The softphones' address on the board's network, beside the RTP peer: not
# the board's own, which the proxy trusts without a password.
PHONE_ADDRESS = "10.0.0.3"

WIRING = ",".join(["16=48", "1-15=33-47", "17-31=49-63",   # the PRI spans
                   "65=97", "66-69=98-101",                # the SS7 points' link and circuits
                   "129-138=161-170",                      # the trunk pairs
                   "%d=%d" % (FXO, FXO_LINE), "%d=%d" % TAPS,
                   "225-228=phone"])


def ss7_point(pc):
    # The circuits call the host of the point's "uri": the board's proxy.
    return json.dumps({"PCType": "ITU", "PC": pc, "uri": "ss7@%s" % ADDRESS})


def trunk_pair(family, code):
    """The settings of a pair's first and second end."""
    callee = "%s@%s" % (USERS[1][0], ADDRESS)
    if family in FIXED_DESTINATION:
        # A DS line takes calls only from its "hotline" to its direct
        # number: a PPS line seizes it. While connected it holds a call
        # without media to its direct number, which the board's conference
        # factory answers here.
        first = {"type": "PPS" if family == "DS" else family, "uri": "%s@127.0.0.1" % code}
        second = {"type": family, "uri": "trunk%s@%s" % (code, ADDRESS), "hotline": callee}
        if family == "DS":
            second["dial-regexp"] = CONFERENCE
        if family in ("PPS", "DS"):
            first["flags"] = second["flags"] = SEND_RELEASE
        return first, second
    # The second end calls the digits it received at the host of its
    # "uri": the board's address, where the softphones register.
    first = {"type": family, "uri": "trunk%s@127.0.0.1" % code, "call-regexp": "/^%s(\\d+)/\\1" % code}
    second = {"type": family, "uri": "trunk%s@%s" % (code, ADDRESS), "dial-regexp": "^\\d{3}$"}
    if family == "R1.5":
        # One direction per timeslot: the first end seizes, the second is
        # seized and asks for the caller's number.
        first["direction"], second["direction"] = 0, 1
    return first, second


def channels():
    """{timeslot: settings} of board A's timeslot channels. The calls they
    place go to the board's address, the domain its SIP users register in."""
    out = {}
    for ts, number in PHONES.items():
        out[ts] = {"type": "FXS", "uri": "%s@127.0.0.1" % number, "flags": FXS_FLAGS, "to-domain": ADDRESS}
    out[PRI_NETWORK] = {"type": "PRI", "uri": "pri0@127.0.0.1", "dial-regexp": "/^9(\\d+)/\\1",
                        "to-domain": ADDRESS}
    out[PRI_USER] = {"type": "PRI", "node": 1, "uri": "pri1@127.0.0.1", "dial-regexp": "/^8(\\d+)/\\1",
                     "to-domain": ADDRESS}
    codes = ("0-0-1", "0-0-2")
    for i, prefix in ((0, "7"), (1, "6")):
        far = codes[1 - i]
        out[SS7_LINKS[i]] = {"type": "SS7lnk", "apc": far, "slc": 0, "flags": i << 18}
        for n, ts in enumerate(SS7_CIRCUITS[i]):
            out[ts] = {"type": "SS7", "cic": n + 1, "dpc": far, "flags": i << 18,
                       "call-regexp": "/^%s(\\d+)/\\1" % prefix}
    for family, a, b, code in CAS_PAIRS:
        out[a], out[b] = trunk_pair(family, code)
    out[FXO] = {"type": "FXO", "uri": "300@127.0.0.1", "hotline": "201@%s" % ADDRESS}
    out[FXO_LINE] = {"type": "FXS", "uri": "105@127.0.0.1"}
    out[RTP] = {"type": "RTP", "codec": "PCMA", "dest": "%s:4000" % RTP_PEER}
    out[TAPS[0]] = {"type": "TAP", "addr": "10.88.1.1", "mask": "255.255.255.0"}
    out[TAPS[1]] = {"type": "TAP"}
    # A redirect's Contact needs a host to be followed.
    out[DEFLECTOR] = {"type": "DEFLECTOR", "call-regexp": "/^0(\\d+)/\\1@%s" % ADDRESS}
    return out


# The boards: name, module types in slots 1 and 2, the module ports' settings.
BOARDS = {
    "A": (FS01, FO01, {"254": {"type": "FS01", "uri": "111@127.0.0.1"},
                       "255": {"type": "FO01", "uri": "112@127.0.0.1", "hotline": "202@%s" % ADDRESS}}),
    "B": (R232, R422, {"254": {"type": "R232"}, "255": {"type": "R422"}}),
    "C": (R485, EM01, {"254": {"type": "R485"}, "255": {"type": "EM", "uri": "113@127.0.0.1"}}),
}


def configuration(board):
    """/etc/linegw.conf of a standalone board."""
    module1, module2, ports = BOARDS[board]
    globalconf = {"flags": 0, "dhcp": "no"}
    if board == "A":
        # Three-way calls of the FXS lines go to the board's own conference
        # factory at the board's address: the line refers the softphones
        # there, to whom 127.0.0.1 is a host of their own.
        globalconf.update(SERVICE_CODES, confFactory="%s@%s" % (CONFERENCE, ADDRESS),
                          ssp0=ss7_point("0-0-1"), ssp1=ss7_point("0-0-2"))
    return {"channels": ports, "dvo": {}, "globalconf": globalconf, "ipaddr": ADDRESS,
            "netmask": "255.255.255.0", "master": 0,
            "userlist": [{"n": n, "p": p} for n, p in USERS] if board == "A" else []}


def prepare(s, board):
    """The board's root: its configuration, web user, prompts; the
    simulator's modules once it runs (see modules())."""
    s.write_config(configuration(board))
    os.makedirs(s.path("/usr/share/linegw"), exist_ok=True)
    with open(s.path("/usr/share/linegw/users.txt"), "w") as f:
        f.write("%s:%s:1:demo\n" % (WEB_USER, WEB_PASSWORD))
    # The TAP channels open the tun device through the root.
    os.makedirs(s.path("/dev/net"), exist_ok=True)
    os.symlink("/dev/net/tun", s.path("/dev/net/tun"))
    os.makedirs(s.path(SOUNDS), exist_ok=True)
    for name in PROMPTS:
        with open(s.path(SOUNDS + name), "wb") as f:
            f.write(b"\xd5" * 8000)


def modules(sim, board):
    module1, module2, _ = BOARDS[board]
    sim.fpga(cmd="set", module1=module1, module2=module2)


def wire(s):
    """The line model's wiring, and the neighbour the RTP stream sends to."""
    s.run("ip", "neigh", "replace", RTP_PEER, "lladdr", RTP_PEER_MAC, "dev", "eth0", "nud", "permanent")
    s.sim.line(cmd="wire", table=WIRING)


def configured(board):
    """{timeslot: type} of every channel the board's demo configuration makes."""
    module1, module2, ports = BOARDS[board]
    out = {int(ts): p["type"] for ts, p in ports.items()}
    if board == "A":
        out.update({ts: c["type"] for ts, c in channels().items()})
    return out


# The state each channel type answers with while idle (the RTP stream's far
# end sends nothing: loss of signal); the others' is "Idle".
IDLE = {"PRI": "Up", "SS7lnk": "Up", "DEFLECTOR": "OK", "RTP": "LOS", "TAP": "OK", "R232": "Initial", "R422": "Initial",
        "R485": "Initial"}


def curl_line(ns, jar):
    """How a user reads a channel's status through the web API from the
    host, keeping the session's cookie in jar."""
    prefix = "ip netns exec %s " % ns
    return ("%scurl -s -c %s http://%s/login.php --data-urlencode 'json={\"cmd\":\"login\",\"login\":\"%s\","
            "\"password\":\"%s\"}' >/dev/null && %scurl -s -b %s http://%s/api.php --data-urlencode "
            "'json={\"cmd\":\"snmpget\",\"varlist\":[\".10.%d.3.0\"]}'"
            % (prefix, jar, ADDRESS, WEB_USER, WEB_PASSWORD, prefix, jar, ADDRESS, min(PHONES) + 1))


class WebApi:
    """The board's web API through curl in its namespace, logged in."""

    def __init__(self, ns, jar, host="127.0.0.1"):
        self.ns, self.jar, self.host = ns, jar, host
        self.call({"cmd": "login", "login": WEB_USER, "password": WEB_PASSWORD}, "/login.php")

    def call(self, request, url="/api.php"):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-s", "-S", "--max-time", "20",
                            "-b", self.jar, "-c", self.jar, "http://%s%s" % (self.host, url),
                            "--data-urlencode", "json=" + json.dumps(request, ensure_ascii=False)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("web API %s: curl %d %s" % (request.get("cmd"), r.returncode, r.stderr))
        answer = json.loads(r.stdout)
        if "error" in answer:
            raise AssertionError("web API %s: %s" % (request.get("cmd"), answer))
        return answer

    def set_channels(self, settings):
        """Sets {timeslot: settings}; {timeslot: status name} of the writes."""
        varlist = {".10.%d.1.0" % (ts + 1): json.dumps(c, ensure_ascii=False, separators=(",", ":"))
                   for ts, c in settings.items()}
        return self.call({"cmd": "snmpset", "varlist": varlist})["result"]

    def statuses(self, timeslots):
        """{timeslot: the channel's status (parsed JSON, {} when empty)}."""
        ids = {".10.%d.3.0" % (ts + 1): ts for ts in timeslots}
        result = self.call({"cmd": "snmpget", "varlist": list(ids)})["result"]
        out = {}
        for ident, ts in ids.items():
            value = result[ident].get("value", "")
            out[ts] = json.loads(value) if value else {}
        return out

    def not_idle(self, types):
        """{what: status} of the channels of {timeslot: type} that are not
        idle (up, for spans and links)."""
        statuses = self.statuses(sorted(types))
        return {"channel %d %s" % (ts + 1, types[ts]): statuses[ts] for ts in types
                if statuses[ts].get("state") != IDLE.get(types[ts], "Idle")}
