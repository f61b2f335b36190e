"""Conferences of the running daemon on the simulated board, with SIPp as
the parties: a call to the conference factory opens one and is answered as
its focus (its URI and token in the Contact); one party joins by calling
that URI with the token, another by a REFER in a participant's call; a
fourth caller and a second REFER are refused at the limit of three; when
one of the last two leaves the other gets BYE and the media processor has
no conference and no connection left. A participant whose connection the
media processor makes again under another id still ends the conference."""

import base64
import os
import shutil
import unittest

from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

PROXY = "127.0.0.1:5060"
# What the root's /dev/urandom gives: the conference's token is the Base64
# of its first 18 bytes.
RANDOM = bytes(range(48, 112))
TOKEN = base64.b64encode(RANDOM[:18]).decode()
PLAIN = ["-key", "proto", "RTP/AVP", "-key", "attribute", "a=sendrecv"]
SECURED = ["-key", "proto", "RTP/SAVP", "-key", "attribute",
           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:ERERERERERERERERERERERERERERERERERERERER"]
CREATE_PARTICIPANT = 0x9312


class ConferenceTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_gateway(self):
        s = self.s = self.scratch()
        os.remove(s.path("/dev/urandom"))
        with open(s.path("/dev/urandom"), "wb") as f:
            f.write(RANDOM)
        s.write_config({"globalconf": {"dhcp": "no", "flags": 0}, "master": 0})
        sim = s.start_sim()
        self.d = s.start("-d")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        return sim

    @staticmethod
    def conferences(sim):
        """{conference id: [participant connection ids]} of the media processor."""
        return sim.request(cmd="state")["state"]["conferences"]

    def released(self, sim):
        self.d.wait_until("the conference and every connection released",
                          lambda: not self.conferences(sim) and not sim.request(cmd="state")["state"]["channels"],
                          timeout=10)

    def test_join_by_invite_and_by_refer_up_to_the_limit_then_the_end(self):
        sim = self.start_gateway()
        opener = self.sipp("conference_opener.xml", "127.0.0.1", 5301, "-key", "token", TOKEN, *PLAIN, target=PROXY)
        self.d.wait_until("the conference opened", lambda: len(self.conferences(sim).get("1", [])) == 1)

        target = self.sipp("conference_target.xml", "127.0.0.1", 5303, "-key", "token", TOKEN)
        joiner = self.sipp("conference_joiner.xml", "127.0.0.1", 5302, "-key", "token", TOKEN, target=PROXY)
        self.d.wait_until("three in the conference", lambda: len(self.conferences(sim).get("1", [])) == 3)

        # A wrong token, then a fourth caller while three are in.
        for token, port, final in (("MDEyMzQ1Njc4OWFiY2RlZmdp", 5304, "final 403"), (TOKEN, 5306, "final 480")):
            p = self.sipp("conference_member.xml", "127.0.0.1", port, "-key", "token", token, *PLAIN, target=PROXY)
            self.finished(p)
            self.assertEqual(self.logged(p), [final])

        # The joiner's second REFER is refused at the limit, then it leaves;
        # the target leaves next, and the opener, the last, gets BYE.
        self.finished(joiner)
        self.assertEqual(self.logged(joiner), ["notify SIP/2.0 486 Busy Here"])
        self.finished(target, opener)
        focus = "<sip:conference2001@127.0.0.1:6060;x-id=%s>;isfocus" % TOKEN
        self.assertEqual(self.logged(opener), ["focus " + focus])
        self.assertEqual(self.logged(target), ["from <sip:conference2001@127.0.0.1;x-id=%s>;isfocus" % TOKEN])
        self.released(sim)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_a_participant_made_again_under_another_id_still_ends_the_conference(self):
        sim = self.start_gateway()
        sim.request(cmd="set", fresh_participant_ids=True)
        opener = self.sipp("conference_opener.xml", "127.0.0.1", 5301, "-key", "token", TOKEN, *PLAIN, target=PROXY)
        self.d.wait_until("the conference opened", lambda: self.conferences(sim) == {"1": [0]})
        # Secured media make the member's connection anew, under another id;
        # when the member leaves, the opener is the last and gets BYE.
        member = self.sipp("conference_member.xml", "127.0.0.1", 5302, "-key", "token", TOKEN, *SECURED,
                           target=PROXY)
        self.d.wait_until("the member's connection made again", lambda: self.conferences(sim) == {"1": [0, 2]})
        self.finished(member)
        self.assertEqual(self.logged(member), ["final 200"])
        self.finished(opener)
        self.released(sim)
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
