"""Call pickup in an intercept group, with the running daemon's proxy: a
phone of group A registered at the proxy rings (SIPp that never answers);
another subscriber of group A dials the intercept code and is answered, gets
a REFER whose Refer-To names the ringing call's caller with Replaces of that
early dialog (";early-only"), reports the transfer's end, and is hung up.
The group comes from the configuration's "userlist"; no line is involved."""

import re
import shutil
import time
import unittest

from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

ADDRESS = "10.0.0.1"
PHONE_ADDRESS = "10.0.0.2"  # not the gateway's own
PROXY = "%s:5060" % ADDRESS
USERS = [("201", "pw-201", "A"), ("202", "pw-202", "A"), ("203", "pw-203", "B")]
INTERCEPT_CODE = "160"


class InterceptTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_gateway(self):
        s = self.s = self.scratch()
        s.write_config({"channels": {}, "dvo": {}, "ipaddr": ADDRESS, "netmask": "255.255.255.0", "master": 0,
                        "globalconf": {"dhcp": "no", "flags": 0, "dvoInt": INTERCEPT_CODE},
                        "userlist": [{"n": n, "p": p, "ig": g} for n, p, g in USERS]})
        s.start_sim()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        self.d = s.start("-d")
        self.d.wait_line("User directory updated")
        if ADDRESS not in s.run("ip", "-4", "addr", "show", "dev", "eth0"):
            s.run("ip", "addr", "add", ADDRESS + "/24", "dev", "eth0")
        self.d.wait_line(r"record-route enabled \(generated\): <sip:%s:5060;transport=udp" % re.escape(ADDRESS))
        s.run("ip", "addr", "add", PHONE_ADDRESS + "/24", "dev", "eth0p")
        s.wait_udp_port(self.d, 6060)
        s.sim.wait_started()

    def test_a_subscriber_of_the_group_takes_over_the_ringing_call(self):
        self.start_gateway()
        self.finished(self.sipp("register.xml", PHONE_ADDRESS, 5202, "-s", "202", "-au", "202", "-ap", "pw-202",
                                target=PROXY))
        phone = self.sipp("phone_cancelled.xml", PHONE_ADDRESS, 5202, "-s", "202")
        time.sleep(0.3)
        caller = self.sipp("ringing_caller.xml", PHONE_ADDRESS, 5300, "-s", "202", target=PROXY)
        self.d.wait_until("the phone rings", lambda: self.logged(caller), timeout=10)
        _, call_id, from_tag = self.logged(caller)[0].split(" ")

        # A subscriber of another group finds nothing to take: released.
        other = self.sipp("service_call_released.xml", "127.0.0.1", 5303, "-key", "caller", "203",
                          "-s", INTERCEPT_CODE, target=PROXY)
        self.finished(other)

        picker = self.sipp("intercept_call.xml", "127.0.0.1", 5301, "-key", "caller", "201", "-s", INTERCEPT_CODE,
                           target=PROXY)
        self.finished(picker)
        # The caller's Call-ID, and the tags as the caller sees its dialog.
        self.assertRegex(self.logged(picker)[0], r"^refer-to <sip:caller@%s:5300\?Replaces=%s%%3Bto-tag%%3D%s"
                         r"%%3Bfrom-tag%%3D[^%%>]+%%3Bearly-only>$"
                         % (re.escape(PHONE_ADDRESS), re.escape(call_id.replace("@", "%40")), re.escape(from_tag)))
        self.finished(caller, phone)
        self.d.wait_until("no connection left", lambda: not self.s.sim.request(cmd="state")["state"]["channels"],
                          timeout=10)
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
