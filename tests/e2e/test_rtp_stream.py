"""RTP stream channels against the running daemon on the simulated board:
the connection a stream sets up in the media processor, its supervision seen
through the status variable (web "snmpget" in standalone mode) and its
alarms seen by the chassis controller."""

import json
import time

import controller_peer as cp
from linegw_harness import KEEP_ETH0, ScratchTestCase
from web_client import WebGateway

FAR_MAC = "02:00:00:00:00:42"


def settings(**members):
    return json.dumps(dict({"type": "RTP", "codec": "PCMA", "noVAD": True}, **members))


def rtp_channel(sim, ts):
    for c in sim.request(cmd="state")["state"]["channels"]:
        if c["timeslot"] == ts and c["type"] == 2:
            return c
    return None


def set_up(c):
    """Whether a connection has its RTP and Ethernet headers and its voice on."""
    return c is not None and c["voice_mode"] == 1 and "rtp" in c["ip"] and "1" in c["eth"]


def eventually(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class RtpStreamTest(ScratchTestCase):
    def network(self, s):
        """eth0 10.0.0.1/24; the far end 10.0.0.2 a known neighbour, 10.0.0.3 silent."""
        s.run("ip", "addr", "add", "10.0.0.1/24", "dev", "eth0")
        s.run("ip", "neigh", "replace", "10.0.0.2", "lladdr", FAR_MAC, "dev", "eth0", "nud", "permanent")

    def test_a_stream_sets_up_its_connection_and_is_supervised(self):
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(KEEP_ETH0)
        w.users("admin:adminpw:1:\n")
        sim = s.start_sim()
        d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.network(s)
        admin = w.cookies("admin", "adminpw")

        def set_channel(ts, text):
            a = w.api({"cmd": "snmpset", "varlist": {".10.%d.1.0" % (ts + 1): text}}, cookies=admin)[1]
            self.assertEqual(a["result"], {".10.%d.1.0" % (ts + 1): "OK"})

        def status(ts):
            a = w.api({"cmd": "snmpget", "varlist": [".10.%d.3.0" % (ts + 1)]}, cookies=admin)[1]
            return json.loads(a["result"][".10.%d.3.0" % (ts + 1)]["value"])

        set_channel(3, settings(dest="10.0.0.2:4000"))
        # The connection is made first, then its headers and its voice are set.
        self.assertTrue(eventually(lambda: set_up(rtp_channel(sim, 3))), rtp_channel(sim, 3))
        c = rtp_channel(sim, 3)
        self.assertEqual(c["tx_pt"], 8)
        rtp = c["ip"]["rtp"]
        self.assertEqual((rtp["src"], rtp["src_port"], rtp["dst"], rtp["dst_port"]),
                         ("10.0.0.1", 10006, "10.0.0.2", 4000))
        self.assertEqual(c["eth"]["1"]["dst"], FAR_MAC)   # the next hop resolved
        # no monitor report: lost after the first check, back with a report
        self.assertTrue(eventually(lambda: status(3)["state"] == "LOS"), status(3))
        self.assertEqual(status(3), {"alarm": True, "codec": "PCMA", "secure": False, "state": "LOS"})
        sim.request(cmd="inject", fc=0x80EF, channel=c["id"], words=[1])
        self.assertTrue(eventually(lambda: status(3)["state"] == "OK"), status(3))

        # a far end that never answers, a name instead of an address
        set_channel(5, settings(dest="10.0.0.3:4000"))
        self.assertTrue(eventually(lambda: status(5)["state"] == "Rem. host down"), status(5))
        self.assertTrue(status(5)["alarm"])
        set_channel(6, settings(dest="far.example:4000"))
        self.assertTrue(eventually(lambda: status(6)["state"] == "Error"), status(6))
        self.assertTrue(any(m.startswith("ts 6: cannot resolve 'far.example': ") for m in d.messages()))
        self.assertIsNone(rtp_channel(sim, 6))

        # the settings read back
        a = w.api({"cmd": "snmpget", "varlist": [".10.4.1.0"]}, cookies=admin)[1]
        back = json.loads(a["result"][".10.4.1.0"]["value"])
        self.assertEqual((back["type"], back["dest"], back["codec"], back["enCAS"], back["casPT"]),
                         ("RTP", "10.0.0.2:4000", "PCMA", True, 101))

    def test_the_controller_sees_the_alarms_and_masks_them(self):
        s = self.scratch()
        sim = s.start_sim()
        sim.fpga(cmd="set", address=3)   # in a chassis
        d = s.start("-d")
        d.wait_line(r": board address is 3$", timeout=30)
        self.network(s)
        peer = cp.ControllerPeer(sim)
        self.assertEqual(peer.set(1, [(".6.0", cp.string_value("10.9.0.1"))]), [(".6.0", 0, None)])

        def alarm_sent(change, timeout=20):
            """Whether an alarm notification carries the change before the time-out."""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                a = peer.wait(lambda f: f.type == cp.ALARMS, timeout=deadline - time.monotonic())
                if a is not None and change in cp.parse_list(a.packet[1:]):
                    return True
            return False

        self.assertEqual(peer.set(2, [(".10.4.1.0", cp.string_value(settings(dest="10.0.0.2:4000")))]),
                         [(".10.4.1.0", 0, None)])
        self.assertTrue(alarm_sent((".10.4.10.0", 0, 1)), "LOS raised")
        self.assertEqual(peer.set(3, [(".10.4.1.0", cp.string_value(settings(dest="10.0.0.2:4000", masked=True)))]),
                         [(".10.4.1.0", 0, None)])
        self.assertTrue(alarm_sent((".10.4.10.0", 0, 0)), "LOS cleared by the mask")
        status = peer.get(4, [".10.4.3.0"])
        self.assertEqual(json.loads(status[0][2])["state"], "LOS")
