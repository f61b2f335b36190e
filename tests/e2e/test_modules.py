"""The plug-in module slots against the running daemon on the simulated
board: the poller makes each slot's driver from the module it finds, the FS01
driver brings its Si3210 up (and refuses a chip of another identity until it
is put right), the FO01 driver writes its codec's table and puts the line on
hook, and both light their port's LED."""

import os

from linegw_harness import ScratchTestCase

FO01 = 7
FS01 = 9
MODULE_NONE = 31


class ModuleSlotsTest(ScratchTestCase):
    def led(self, s, name):
        with open(s.path("/sys/class/leds/%s/brightness" % name)) as f:
            return f.read()

    def start(self, module1, module2, **fs01):
        s = self.scratch()
        for led in ("port1", "port2"):
            os.makedirs(s.path("/sys/class/leds/" + led))
            with open(s.path("/sys/class/leds/%s/brightness" % led), "w") as f:
                f.write("-")
        # The ports' types come from the modules, whatever the file says.
        s.write_config({"channels": {"254": {"type": "FO01"}, "255": {"type": "FS01"}}})
        sim = s.start_sim()   # board address 31: standalone
        sim.fpga(cmd="set", module1=module1, module2=module2)
        slot = 1 if module1 == FS01 else 2
        if fs01:
            sim.fpga(cmd="module", slot=slot, **fs01)
        d = s.start("-d", "-w")
        return s, sim, d

    def test_drivers_from_the_slots_types_bring_their_modules_up(self):
        s, sim, d = self.start(FS01, FO01)
        sim.fpga(cmd="module", slot=2, latency=2)
        d.wait_line(r"module 1: FS01 created at base address 0x0400$")
        d.wait_line(r"module 2: FO01 created at base address 0x0500$")
        d.wait_line(r"module 2 \[FO01\]: init complete$")
        fo01 = sim.fpga(cmd="module", slot=2)["module"]
        self.assertEqual(fo01["hook"], "on")
        regs = bytes.fromhex(fo01["regs"])
        self.assertEqual([regs[r] for r in (34, 36, 33, 26, 24)], [0x09, 0x09, 0x20, 0xC1, 0x99])
        d.wait_until("the port2 LED on", lambda: self.led(s, "port2") == "1", timeout=5)

        d.wait_line(r"module 1 \[FS01\]: init complete$")
        fs01 = sim.fpga(cmd="module", slot=1)["module"]
        self.assertTrue(fs01["calibrated"])
        self.assertTrue(fs01["ready"])
        self.assertEqual((fs01["pcm_tx_start"], fs01["pcm_rx_start"]), (1, 1))
        self.assertEqual((fs01["ring_on_ms"], fs01["ring_off_ms"]), (1000, 4000))
        self.assertEqual(fs01["collisions"], 0)
        d.wait_until("the port1 LED on", lambda: self.led(s, "port1") == "1", timeout=5)
        messages = d.messages()
        self.assertIn("module 1 [FS01]: cofidec Si3210 Revision A detected", messages)
        self.assertIn("mofule 1: FS01 found", messages)
        self.assertIn("mofule 2: FO01 found", messages)
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_an_fs01_chip_of_another_identity_is_refused(self):
        s, sim, d = self.start(MODULE_NONE, FS01, identity=0x11)   # register 0 reads 0x51
        d.wait_line(r"module 2 \[FS01\]: invalid reg 0 value: 0x51 \(expected 0x4x\)$")
        fs01 = sim.fpga(cmd="module", slot=2)["module"]
        self.assertFalse(fs01["calibrated"])
        self.assertEqual(fs01["linefeed"], 0)
        self.assertNotEqual(self.led(s, "port2"), "1")
        self.assertNotIn("module 2 [FS01]: DC-DC ON", d.messages())
        d.kill()
