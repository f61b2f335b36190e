"""Two TAP channels of the running daemon wired back to back by the line
model; one interface moved into a second network namespace. A UDP datagram
of 1500 bytes and its echo cross the timeslots as IP fragments, each
Ethernet frame one HDLC frame in segments of the media processor's sizes."""

import re
import subprocess
import sys
import unittest

from linegw_harness import ScratchTestCase
from trunk_gateway import TrunkGateway

SYNCDAT, SYNCEOF = 0x9402, 0x9403
ECHO = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.88.1.2", 7007))
data, peer = s.recvfrom(4096)
s.sendto(data, peer)
"""
SEND = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
payload = bytes((i * 13) & 0xFF for i in range(1500))
for _ in range(20):   # until the echo server listens
    s.sendto(payload, ("10.88.1.2", 7007))
    try:
        data, _ = s.recvfrom(4096)
        break
    except socket.timeout:
        continue
sys.exit(0 if data == payload else 1)
"""


class TapTest(TrunkGateway, ScratchTestCase):
    def test_udp_echo_crosses_two_tap_channels_in_frames_of_the_segment_sizes(self):
        s = self.start_gateway(wiring="5=37")
        self.channel(5, {"type": "TAP", "addr": "10.88.1.1", "mask": "255.255.255.0"})
        self.channel(37, {"type": "TAP"})
        names = {}
        for ts in (5, 37):
            line = self.d.wait_line(r"TUNTAP\[%d\]: interface (\S+) created" % ts)
            names[ts] = re.search(r"interface (\S+) created", line).group(1)
        self.assertEqual(self.channel_status(5)["state"], "OK")

        other = s.ns + "-b"
        subprocess.run(["ip", "netns", "add", other], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", other], stderr=subprocess.DEVNULL)
        s.run("ip", "link", "set", names[37], "netns", other)
        for cmd in (["ip", "addr", "add", "10.88.1.2/24", "dev", names[37]], ["ip", "link", "set", names[37], "up"]):
            subprocess.run(["ip", "netns", "exec", other] + cmd, check=True)
        echo = subprocess.Popen(["ip", "netns", "exec", other, sys.executable, "-c", ECHO])
        self.addCleanup(echo.kill)

        self.sim.request(cmd="clear-log")
        sender = subprocess.run(["ip", "netns", "exec", s.ns, sys.executable, "-c", SEND], capture_output=True)
        self.assertEqual(sender.returncode, 0, "no echo\n" + self.tail())
        echo.wait(10)

        # The daemon's connection of timeslot 5 cut each frame it sent into
        # segments. Under the MTU of 1006 the first fragment carries 984
        # bytes (a multiple of 8) after its header: a frame of 1018 bytes.
        frames, current = [], []
        connection = [c["id"] for c in self.sim.request(cmd="state")["state"]["channels"] if c["timeslot"] == 5][0]
        for channel, fc, text in self.sim.log():
            if channel != connection or fc not in (SYNCDAT, SYNCEOF):
                continue
            current.append(bytes.fromhex(text)[0] - (12 if not current else 8))
            if fc == SYNCEOF:
                frames.append(current)
                current = []
        self.assertIn([240, 244, 244, 244, 46], frames)
        self.assertTrue(all(sum(f) >= 60 for f in frames), frames)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
