"""The simulator's line model as a python test meets it: the simulator
program alone, a stand-in for the daemon on the media processor's socket and
the FPGA's, and far ends on ext: timeslots that inject and observe."""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from line_far_end import LineFarEnd
from linegw_harness import SIM_BINARY

SET_TDM_SIGNALING, SET_ATM_SIGNALING = 0x80B5, 0x80B7
TONEDET, EVENTDET = 0x800D, 0x8017
SYNCDAT, SYNCEOF, HTDM_ENABLE = 0x9402, 0x9403, 0x9351
SIGNALING_ENABLE = 0x80B3
CREATE_CHANNEL, DEVICE = 0x0010, 0xFFFF


class Daemon:
    """The daemon's side of the media processor's socket: commands and their
    answers, the indications that arrive meanwhile."""

    def __init__(self, msp_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(msp_path + ".daemon")
        self.sock.connect(msp_path)
        self.index = 0
        self.indications = []   # (channelId, fc, parameters)

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(2048)
        except socket.timeout:
            return None
        channel = data[16] << 8 | data[17]
        m = data[32:]
        return channel, m[2], struct.unpack_from("<H", m, 4)[0], m[8:m[0]], m[1]

    def command(self, channel, fc, params=b"", device=False):
        self.index = (self.index + 1) & 0xFF
        length = 8 + len(params)
        m = bytes([length, self.index, 0, 6 if device else 2]) + struct.pack("<HH", fc, 0) + params
        m += bytes(-len(m) % 4)
        address = bytearray(32)
        address[16:18] = struct.pack(">H", channel)
        self.sock.send(bytes(address) + m)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            got = self._receive(deadline - time.monotonic())
            if got is None:
                break
            ch, cls, got_fc, body, index = got
            if cls == 3:
                self.indications.append((ch, got_fc, body))
            elif index == self.index and got_fc == fc:
                return body
        raise AssertionError("no answer to 0x%04x" % fc)

    def connect(self, ts, kind=2):
        return struct.unpack_from("<H", self.command(DEVICE, CREATE_CHANNEL, struct.pack("<HH", kind, ts), True), 2)[0]

    def wait(self, fc, count=1, timeout=3):
        """The indications of fc, once count of them came."""
        deadline = time.monotonic() + timeout
        while True:
            got = [i for i in self.indications if i[1] == fc]
            if len(got) >= count or time.monotonic() > deadline:
                return got
            i = self._receive(0.05)
            if i is not None and i[1] == 3:
                self.indications.append((i[0], i[2], i[3]))


class LineSimTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="linegw-line-")
        self.addCleanup(shutil.rmtree, self.dir)
        p = lambda name: os.path.join(self.dir, name)
        self.far_paths = {5: p("far5.sock"), 6: p("far6.sock")}
        self.sim = subprocess.Popen(
            [SIM_BINARY, "--msp", p("msp.sock"), "--fpga", p("fpga.sock"), "--control", p("control.sock"),
             "--line", "1=2,5=ext:%s,6=ext:%s" % (self.far_paths[5], self.far_paths[6])],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self._stop)
        self.control = LineFarEnd(p("control.sock"))   # a JSON-lines socket like a far end's
        self.daemon = Daemon(p("msp.sock"))
        self.spi = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.spi.connect(p("fpga.sock"))
        self.spi.send(b"Or/dev/spidev0.2")
        self.assertEqual(self.spi.recv(64), b"\0")
        self.request(device="fpga", cmd="set", configured=True)

    def _stop(self):
        self.sim.terminate()
        self.sim.wait(5)

    def request(self, **req):
        reply = self.control.command(**req)
        self.assertTrue(reply["ok"], reply)
        return reply

    def line_signal(self, ts, length_ms, value):
        """What the daemon's sendLineSignal writes over SPI."""
        self.spi.send(b"T\0" + bytes([0x82, ts, value << 4 | (length_ms + 4) // 8]))
        self.assertEqual(self.spi.recv(64), b"\0")

    def test_far_end_injects_and_observes(self):
        far = LineFarEnd(self.far_paths[5])
        self.addCleanup(far.close)
        voice = self.daemon.connect(5)
        self.daemon.command(voice, SIGNALING_ENABLE, struct.pack("<H", 1))
        self.assertEqual(far.wait_event("connection")["type"], 2)

        # What the daemon sends, as the far end sees it.
        self.daemon.command(voice, SET_TDM_SIGNALING, struct.pack("<H", 0x99))
        self.assertIsNotNone(far.wait_event("cas", lambda e: e["abcd"] == 9))
        self.line_signal(5, 48, 1)
        self.assertEqual(far.wait_event("line-signal")["length_ms"], 48)
        edges = [far.wait_event("cas") for _ in range(4)]
        self.assertEqual([e["abcd"] for e in edges], [1, 9, 1, 9])
        self.assertEqual([(e["ms"] - edges[0]["ms"]) % 2**32 for e in edges], [0, 48, 100, 148])

        # What it sends, as the daemon's side gets it.
        far.cas(5)
        got = self.daemon.wait(SET_ATM_SIGNALING, 2)
        self.assertEqual([struct.unpack_from("<H", b, 2)[0] for _, _, b in got][-1], 5)
        far.signal("dtmf", 4, on_ms=80)
        reports = self.daemon.wait(TONEDET, 2)
        (ch, _, start), (_, _, end) = reports[:2]
        self.assertEqual(ch, voice)
        self.assertEqual(struct.unpack_from("<H", start)[0], 4)
        self.assertEqual(struct.unpack_from("<H", end)[0], 255)
        self.assertEqual(struct.unpack_from("<I", end, 2)[0] - struct.unpack_from("<I", start, 2)[0], 640)
        far.call_progress(50)
        self.assertEqual(struct.unpack_from("<H", self.daemon.wait(EVENTDET)[0][2])[0], 50)
        self.assertFalse(far.command(check=False, cmd="tone", signal="r2-forward", code=0)["ok"])

    def test_frames_both_ways_and_a_dropped_one(self):
        far = LineFarEnd(self.far_paths[6])
        self.addCleanup(far.close)
        hdlc = self.daemon.connect(6, 23)
        self.daemon.command(hdlc, HTDM_ENABLE, struct.pack("<H", 1))
        payload = bytes(i & 0xFF for i in range(300))
        # The daemon's segments: header word 5 and 240 bytes, then the rest.
        self.daemon.command(hdlc, SYNCDAT, struct.pack("<I", 5) + payload[:240])
        self.daemon.command(hdlc, SYNCEOF, payload[240:])
        self.assertEqual(bytes.fromhex(far.wait_event("frame")["hex"]), payload)

        far.frame(b"hello")
        pieces = self.daemon.wait(SYNCEOF)
        data = b"".join(b for _, fc, b in self.daemon.indications if fc in (SYNCDAT, SYNCEOF))
        self.assertEqual(data, b"\x05\0\0\0hello")
        self.assertTrue(pieces)

        self.request(device="line", cmd="fault", timeslot=6, kind="drop")
        self.daemon.indications.clear()
        far.frame(b"lost")
        self.assertEqual(self.daemon.wait(SYNCEOF, timeout=0.3), [])
        state = self.request(device="line", cmd="state")["timeslots"]["6"]["hdlc"]
        self.assertEqual((state["txMsg"], state["rxMsg"], state["crcErr"]), (1, 1, 1))

    def test_a_line_model_needs_the_media_processor(self):
        p = subprocess.run([SIM_BINARY, "--line", "1=2"], capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertIn("needs the media processor", p.stderr)
        p = subprocess.run([SIM_BINARY, "--msp", os.path.join(self.dir, "m.sock"), "--line", "1=1"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertIn("wired to itself", p.stderr)


if __name__ == "__main__":
    unittest.main()
