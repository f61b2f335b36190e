"""The table of clearing (clearing_table.py) on the running daemon: each
test runs a group of the demo board's families side by side on a board of
its own."""

import sys
import unittest

import clearing_table as table
from linegw_harness import ScratchTestCase

# Each group on a board of its own, the groups side by side in CI: the
# slowest families (number sent as pulses, the caller asked for by AON)
# apart from the quick ones.
GROUPS = {
    "isdn_and_ss7": ["PRI net>user", "PRI user>net", "SS7 0-0-1>0-0-2", "SS7 0-0-2>0-0-1"],
    "pulse_and_aon_trunks": ["1IND", "R1.5", "АДАСЭ", "SL"],
    "register_trunks_and_lines": ["MFC-R2", "R2DTMF", "E&M", "PPS", "PPS into DS", "МБ", "FXO into FXS"],
}


class ClearingTableTest(ScratchTestCase):
    def run_group(self, names):
        families = [f for f in table.FAMILIES if f.name in names]
        t = table.Table(self.scratch(), families)
        self.addCleanup(t.close)
        t.run()
        print("\n" + t.report(), file=sys.stderr)
        self.assertEqual(t.failures(), {}, "\n" + t.report())
        self.assertIsNone(t.d.proc.poll())

    def test_isdn_and_ss7(self):
        self.run_group(GROUPS["isdn_and_ss7"])

    def test_pulse_and_aon_trunks(self):
        self.run_group(GROUPS["pulse_and_aon_trunks"])

    def test_register_trunks_and_lines(self):
        self.run_group(GROUPS["register_trunks_and_lines"])


if __name__ == "__main__":
    unittest.main()
