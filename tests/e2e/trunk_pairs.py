"""Pairs of trunk channels of one family wired back to back, each end both
taking SIP calls and placing them: a mixin for a TrunkCalls + SippCalls
test case. Pair k (from 1) takes SIP calls to 9k<number> at its first end
and 8k<number> at its second; either end completes a two-digit number and
calls it at the SIPp callee on port 5070 + 2k. The pairs' calls run side by
side."""

import threading

from trunk_calls import TrunkCalls


class TrunkPairs:
    def setUp(self):
        super().setUp()
        self.lock = threading.Lock()

    def status(self, ts):
        with self.lock:   # the pairs' threads share the controller link
            return TrunkCalls.status(self, ts)

    def start_pairs(self, family, pairs):
        """pairs: (a, b, settings) with the settings both ends share."""
        channels = {}
        for k, (a, b, settings) in enumerate(pairs, 1):
            dial = "/^(\\d\\d)$/\\1@127.0.0.1:%d" % (5070 + 2 * k)
            for ts, user, prefix in ((a, 100 + k, 9), (b, 300 + k, 8)):
                channels[ts] = dict({"type": family, "uri": "%d@127.0.0.1" % user,
                                     "call-regexp": "/^%d%d(\\d+)/\\1" % (prefix, k), "dial-regexp": dial},
                                    **settings)
        self.start_trunks(",".join("%d=%d" % (a, b) for a, b, _ in pairs), channels)

    def pair_calls(self, family, k, a, b, progress, hold_ms=1500):
        """A call from a's SIP side to b's, cleared by the caller after
        hold_ms, then one from b's to a's, cleared by the callee; both ends
        idle after each. progress: what the caller logs before the answer
        (None: not checked)."""
        port = 5070 + 2 * k
        for prefix, caller_port, from_user, caller_clears in ((9, 5080 + 2 * k, 300 + k, True),
                                                              (8, 5090 + 2 * k, 100 + k, False)):
            if caller_clears:
                callee = self.callee("cas_callee.xml", port=port)
                caller = self.caller("cas_caller.xml", "%d%d21" % (prefix, k), caller_port, hold_ms=hold_ms)
                ends = ["answered", "bye sent"]
            else:
                callee = self.callee("cas_callee_hangs_up.xml", hold_ms=800, port=port)
                caller = self.caller("cas_caller_cleared.xml", "%d%d21" % (prefix, k), caller_port)
                ends = ["answered", "bye received"]
            self.finished(caller, callee)
            self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:%d <sip:%d@127\.0\.0\.1>;tag=\S+ %s$"
                             % (port, from_user, family))
            logged = self.logged(caller)
            if progress is None:
                logged = [line for line in logged if line != "progress"]
            self.assertEqual(logged, (progress or []) + ends)
            self.wait_state(a, "Idle")
            self.wait_state(b, "Idle")

    def all_pairs(self, family, pairs, progress, hold_ms=lambda pair: 1500):
        """Each pair's calls, the pairs side by side; progress(pair) and
        hold_ms(pair) as for pair_calls."""
        failures = []

        def run(k, pair):
            try:
                self.pair_calls(family, k, pair[0], pair[1], progress(pair), hold_ms(pair))
            except BaseException as e:   # reported on the test's thread
                failures.append(e)

        threads = [threading.Thread(target=run, args=(k, pair)) for k, pair in enumerate(pairs, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]
