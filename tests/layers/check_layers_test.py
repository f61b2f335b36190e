"""scripts/check-layers on small trees: an include from the board's state,
the channel base, the media processor's wire, a trunk family, the SIP core
or anything below the line channels into anything above it fails the build,
as does a simulator that includes daemon code; includes downwards and within
a layer pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


class CheckLayersTest(unittest.TestCase):
    def check(self, files):
        """Runs the check on a tree of {path: included path}; its exit code and message."""
        with tempfile.TemporaryDirectory() as top:
            for path, included in files.items():
                os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
                with open(os.path.join(top, path), "a") as f:
                    f.write('#include "%s"\n' % included if included else "\n")
            p = subprocess.run([sys.executable, CHECK, top], capture_output=True, text=True, timeout=30)
            return p.returncode, p.stderr

    def test_includes_upwards_fail(self):
        cases = [  # (tree, the fault's text)
            ({"board/fpga.cpp": "mgmt/management_link.h", "mgmt/management_link.h": None},
             "board/ is below mgmt/: board/fpga.cpp"),
            ({"board/var_store.cpp": "msp/msp.h", "msp/msp.h": None}, "board/ is below msp/"),
            ({"channel/sip_channel.cpp": "lines/fxs_channel.h", "lines/fxs_channel.h": None},
             "channel/ is below lines/"),
            ({"channel/comcerto_channel.cpp": "web/web_server.h", "web/web_server.h": None},
             "channel/ is below web/"),
            ({"msp/wire/msp_wire.cpp": "msp/msp_device.h", "msp/msp_device.h": None},
             "msp/wire/ is below msp/: msp/wire/msp_wire.cpp"),
            ({"msp/wire/msp_wire.cpp": "board/var_store.h", "board/var_store.h": None}, "msp/wire/ is below board/"),
            ({"sim/msp/msp_sim.cpp": "sip/core/uri.h", "sip/core/uri.h": None},
             "sim/ may include only msp/wire, platform: sim/msp/msp_sim.cpp includes sip/"),
            ({"sim/sim_main.cpp": "mgmt/poller.h", "mgmt/poller.h": None}, "sim/ may include only"),
            ({"sim/sim_main.cpp": "msp/msp.h", "msp/msp.h": None}, "sim/ may include only"),
            ({"daemon/main.cpp": "sim/msp/msp_sim.h", "sim/msp/msp_sim.h": None}, "sim/ is apart from the daemon"),
            ({"msp/msp.cpp": "ua/ua.h", "ua/ua.cpp": "msp/msp.h", "ua/ua.h": None, "msp/msp.h": None},
             "include cycle between folders: msp -> ua -> msp"),
            ({"gadgets/g.cpp": None}, "folder gadgets/ has no layer"),
            ({"trunks/cas/em_channel.cpp": "lines/fxs_channel.h", "lines/fxs_channel.h": None},
             "trunks/cas/ is below lines/: trunks/cas/em_channel.cpp"),
            ({"services/placing.cpp": "lines/fxs_channel.h", "lines/fxs_channel.h": None}, "services/ is below lines/"),
            ({"modules/fs01.cpp": "lines/fs01_channel.h", "lines/fs01_channel.h": None}, "modules/ is below lines/"),
            ({"trunks/isdn/pri_calls.cpp": "trunks/ss7/ssp.h", "trunks/ss7/ssp.h": None},
             "trunks/isdn/ is below trunks/ss7/"),
            ({"trunks/cas/r15_channel.cpp": "trunks/trunk_channels.h", "trunks/trunk_channels.h": None},
             "trunks/cas/ is below trunks/"),
            ({"trunks/r2/r2.cpp": None}, "folder trunks/r2/ has no layer"),
            ({"sip/core/message.cpp": "sip/proxy/proxy.h", "sip/proxy/proxy.h": None},
             "sip/core/ is below sip/proxy/: sip/core/message.cpp"),
            ({"sip/core/stack.cpp": "sip/agent/agent.h", "sip/agent/agent.h": None}, "sip/core/ is below sip/agent/"),
            ({"sip/sip.cpp": None, "sip/core/uri.h": None}, "sip/sip.cpp is in no layer"),
            ({"sip/b2bua/b2bua.cpp": None, "sip/core/uri.h": None}, "folder sip/b2bua/ has no layer"),
        ]
        for files, fault in cases:
            with self.subTest(files=files):
                rc, err = self.check(files)
                self.assertEqual(rc, 1, err)
                self.assertIn(fault, err)

    def test_includes_downwards_and_within_a_layer_pass(self):
        rc, err = self.check({
            "mgmt/var_table.cpp": "board/var_store.h", "mgmt/poller.cpp": "msp/msp.h",
            "mgmt/requests.cpp": "proxy/repro_api.h", "mgmt/ua_vars.cpp": "ua/ua.h", "web/api.cpp": "mgmt/var_table.h",
            "lines/fxs_channel.cpp": "channel/sip_channel.h", "channel/sip_channel.cpp": "msp/msp.h",
            "msp/msp.cpp": "msp/wire/msp_wire.h", "msp/wire/msp_wire.cpp": "core/log.h",
            "board/var_store.cpp": "core/log.h", "sim/msp/msp_sim.cpp": "msp/wire/msp_wire.h",
            "sim/fpga/fpga_sim.cpp": "platform/sim_socket.h", "daemon/main.cpp": "mgmt/poller.h",
            "board/var_store.h": None, "msp/msp.h": None, "proxy/repro_api.h": None, "ua/ua.h": None,
            "mgmt/var_table.h": None, "mgmt/poller.h": None, "channel/sip_channel.h": None,
            "msp/wire/msp_wire.h": None, "core/log.h": None, "platform/sim_socket.h": None,
            "tests/anything.cpp": "sim/msp/msp_sim.h", "Testing/Temporary/LastTest.log": None,
            "trunks/trunk_channels.cpp": "trunks/ss7/ss7_channel.h", "trunks/ss7/ss7_channel.h": None,
            "trunks/ss7/ssp.cpp": "trunks/isdn/hdlc_transport.h", "trunks/isdn/hdlc_transport.h": None,
            "trunks/cas/em_channel.cpp": "modules/em01.h", "modules/em01.h": None,
            "lines/fs01_channel.cpp": "modules/fs01.h", "modules/fs01.h": None,
            "lines/fxs_dialing.cpp": "services/dvo_record.h", "services/dvo_record.h": None,
            "sip/proxy/proxy.cpp": "sip/core/stack.h", "sip/agent/call.cpp": "sip/core/message.h",
            "sip/core/stack.h": None, "sip/core/message.h": None, "ua/ua.cpp": "sip/agent/agent.h",
            "sip/agent/agent.h": None,
        })
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
