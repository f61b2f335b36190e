"""The board's own commands of the web API against the running daemon, the
simulated I2C bus (PoE controller, SFP pages), the simulated FPGA (bell
relay) and the media processor's MDIO bus."""

import threading
import time

from linegw_harness import KEEP_ETH0, ScratchTestCase
from web_client import WebGateway

POE = 0x20
DENIED = "access denied"


class BoardCommandsTest(ScratchTestCase):
    def start(self):
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(KEEP_ETH0)
        w.users("admin:adminpw:1:\nbob:bobpw:0:\n")
        sim = s.start_sim()
        d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.admin, self.bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")
        return s, w, d, sim

    def test_relay_port_reset_sfp_pages_and_poe_status(self):
        s, w, d, sim = self.start()

        def cmd(request, cookies=None):
            return w.api(request, cookies=cookies or self.admin)[1]

        # mask 1 for the commands that act, mask 0 for the readers
        for request in ({"cmd": "testRelay"}, {"cmd": "resetPort", "port": 0}):
            self.assertEqual(cmd(request, self.bob)["error"], DENIED, request)
        self.assertNotIn("error", cmd({"cmd": "poeStatus"}, self.bob))

        # the relay: on, a second, off
        sim.fpga(cmd="clear-log")
        self.assertEqual(cmd({"cmd": "testRelay"}), {"cmd": "testRelay"})
        relay = [(e["t"], e["hex"]) for e in sim.fpga(cmd="log", reg=0x10E)["log"]]
        self.assertEqual([h for _, h in relay], ["01", "00"])
        self.assertGreaterEqual(relay[1][0] - relay[0][0], 1000)

        # a port reset: the reset bit, a second, the interrupts cleared
        def port_writes():
            return [wr for a, wr in sim.i2c(cmd="state")["writes"] if a == POE and wr[0] in (26, 20)]
        for port, bit in ((0, 4), (1, 8)):
            sim.i2c(cmd="clear")
            answer = {}
            t = threading.Thread(target=lambda: answer.update(cmd({"cmd": "resetPort", "port": port})))
            # Timed from the request: when the test sees the first write
            # depends on the load, and the board writes it at once.
            started = time.monotonic()
            t.start()
            deadline = started + 10
            while not port_writes():
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            self.assertEqual(port_writes(), [[26, bit]])
            while len(port_writes()) < 2:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            self.assertGreaterEqual(time.monotonic() - started, 0.9)
            t.join()
            self.assertEqual(answer, {"cmd": "resetPort"})
            self.assertEqual(port_writes(), [[26, bit], [20, 0xFF]])
        sim.i2c(cmd="clear")
        for port, error in ((2, "invalid port number"), (-1, "invalid port number"),
                            ("1", "'port' field must be integer")):
            self.assertEqual(cmd({"cmd": "resetPort", "port": port}), {"cmd": "resetPort", "error": error})
        self.assertEqual(port_writes(), [])

        # the SFP pages: none, both, and a module without its second page
        self.assertEqual(cmd({"cmd": "readSFP"}, self.bob), {"cmd": "readSFP", "error": "error reading SFP data"})
        sim.i2c(cmd="set", module=True, eeprom=[0, 0, list(range(256))])
        sim.i2c(cmd="set", eeprom=[1, 0, [255 - i for i in range(256)]])
        self.assertEqual(cmd({"cmd": "readSFP"}, self.bob)["data"], list(range(256)) + [255 - i for i in range(256)])
        sim.i2c(cmd="fail", address=0x51, count=11)
        self.assertEqual(cmd({"cmd": "readSFP"})["data"], list(range(256)) + [0] * 256)
        self.assertIn("i2c_read_block(0x00): Input/output error", d.messages())

        # PoE: both ports' registers, the second port only with its copper PHY
        registers = {16: 0x04, 14: 0x31, 15: 0x32, 27: 0x44, 28: 0x99, 65: 0x12, 67: 0x5A,
                     56: 0x34, 57: 0x12, 58: 0x78, 59: 0x56, 60: 0x11, 61: 0x01, 62: 0x22, 63: 0x02}
        for reg, value in registers.items():
            sim.i2c(cmd="set", poe=[reg, value])
        eth0 = {"status": 0x31, "current": 0x1234, "voltage": 0x5678}
        self.assertEqual(cmd({"cmd": "poeStatus"}), {"cmd": "poeStatus", "id": 0x44, "fw": 0x12, "deviceID": 0x5A,
                                                     "eth0": eth0})
        s.sim.request(cmd="set", phy=[13, 2, 0x0141])
        a = cmd({"cmd": "poeStatus"})
        self.assertEqual(a["eth1"], {"status": 0, "current": 0x0111, "voltage": 0x0222})   # flags bit 3 clear
        sim.i2c(cmd="set", poe=[16, 0x08])
        a = cmd({"cmd": "poeStatus"})
        self.assertEqual((a["eth0"]["status"], a["eth1"]["status"]), (0, 0x32))
        # a controller that does not answer reads as 255 and -1 (its flags
        # as -1 too, so both ports' status is read)
        sim.i2c(cmd="fail", address=POE, count=1000)
        self.assertEqual(cmd({"cmd": "poeStatus"}), {
            "cmd": "poeStatus", "id": 255, "fw": 255, "deviceID": 255,
            "eth0": {"status": 255, "current": -1, "voltage": -1},
            "eth1": {"status": 255, "current": -1, "voltage": -1}})
