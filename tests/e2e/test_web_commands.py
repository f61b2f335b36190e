"""The web API's variable and system commands against the running daemon on
the simulated board, through curl in its namespace: the variable table as
the controller sees it, the media processor's MDIO bus, the saved
configuration read back by the next daemon, and the restart through a
stand-in init script."""

import json
import os
import shlex
import stat

from linegw_harness import KEEP_ETH0, ScratchTestCase
from web_client import WebGateway

USERS = "admin:adminpw:1:\nbob:bobpw:0:reads only\n"
DENIED = "access denied"
# The stand-in init script: what it was given, its session and descriptors.
RECORDER = """import json, os, sys
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except OSError:
        pass
with open("%s.tmp", "w") as f:
    json.dump({"args": sys.argv[1:], "quiet": os.environ.get("QUIET"), "sid": os.getsid(0), "pid": os.getpid(),
               "fds": fds}, f)
os.rename("%s.tmp", "%s")
"""


class CommandsTest(ScratchTestCase):
    def start(self, config=KEEP_ETH0, before=None, sim_before=None):
        s = self.scratch()
        self.s = s
        w = WebGateway(s)
        s.write_config(config)
        w.users(USERS)
        if before:
            before(s)
        sim = s.start_sim()
        if sim_before:
            sim_before(sim)
        self.d = d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.admin, self.bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")
        self.w = w
        return s, w, d

    def cmd(self, request, cookies=None):
        return self.w.api(request, cookies=cookies or self.admin)[1]

    def test_variables_mdio_saveall_and_restart(self):
        s, w, d = self.start()

        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": []}), {"cmd": "snmpget", "result": {}})
        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": [".3.0", 5]}),
                         {"cmd": "snmpget", "error": "all elements in 'varlist' must be string"})
        self.assertEqual(self.cmd({"cmd": "snmpget"})["error"], "no 'varlist' field")
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": [".3.0"]})["error"], "'varlist' field must be hash")
        a = self.cmd({"cmd": "snmpget", "varlist": [".2.0", ".1.0", ".12.0", ".99.0", ".1.0"]}, self.bob)
        self.assertEqual(a["result"], {
            ".1.0": {"oid": ".1.0", "status": "OK", "value": 293},
            ".12.0": {"oid": ".12.0", "status": "Access denied"},
            ".2.0": {"oid": ".2.0", "status": "OK", "value": "ZR-40"},
            ".99.0": {"oid": ".99.0", "status": "Not found"}})
        self.assertEqual(list(a["result"]), [".1.0", ".12.0", ".2.0", ".99.0"])   # byte order of the IDs
        for flag, value in ((True, [90, 82, 45, 52, 48]), (1, "ZR-40"), ("yes", "ZR-40")):
            a = self.cmd({"cmd": "snmpget", "varlist": [".2.0"], "strings2data": flag})
            self.assertEqual(a["result"][".2.0"]["value"], value, flag)

        # writes: kinds, limits, and each ID its own status
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": {".17.0": 1}}, self.bob)["error"], DENIED)
        a = self.cmd({"cmd": "snmpset", "varlist": {
            ".17.0": 2147483647, ".30.8.1.0": [65, 255], ".1.0": 1, ".99.0": [], ".12.0": "x",
            ".16.0": True, ".13.0": {"a": 1}, ".30.7.1.0": [300], ".30.6.1.0": [-1], ".22.0": [1, "a"],
            ".11.0": 5}})
        self.assertEqual(a["result"], {
            ".17.0": "OK", ".30.8.1.0": "OK", ".1.0": "Access denied", ".99.0": "Not found", ".12.0": "Wrong type",
            ".16.0": "Wrong type", ".13.0": "Wrong type", ".30.7.1.0": "Wrong type", ".30.6.1.0": "Wrong type",
            ".22.0": "Wrong type", ".11.0": "Wrong type"})
        a = self.cmd({"cmd": "snmpget", "varlist": [".17.0", ".30.8.1.0"], "strings2data": True})
        self.assertEqual((a["result"][".17.0"]["value"], a["result"][".30.8.1.0"]["value"]), (2147483647, [65, 255]))
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": {".17.0": -2147483648, ".30.8.1.0": ""}})["result"],
                         {".17.0": "OK", ".30.8.1.0": "OK"})
        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": [".17.0"]})["result"][".17.0"]["value"], -2147483648)

        # a PHY register: five bits of phy and reg, a failure reads -1
        s.sim.request(cmd="set", phy=[1, 2, 0x1234])
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": 33, "reg": 2}, self.bob), {"cmd": "mdio_read",
                                                                                          "value": 0x1234})
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": "1", "reg": 2})["error"], "'phy' field must be integer")
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 3, "value": 0x55}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 4})["error"], "no 'value' field")
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 35, "value": 0x55}), {"cmd": "mdio_write"})
        phy = s.sim.request(cmd="state")["state"]["device"]["phy"]
        self.assertEqual({k: v for k, v in phy.items() if k.startswith("1.")}, {"1.2": 0x1234, "1.3": 0x55})
        s.sim.request(cmd="set", mdio_status=1)
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": 1, "reg": 2})["value"], -1)

        # saveall: refused while the file cannot be replaced, then written whole
        self.assertEqual(self.cmd({"cmd": "saveall"}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "setName", "name": "hall"}), {"cmd": "setName"})
        os.mkdir(s.path("/etc/linegw.conf.tmp"))
        self.assertEqual(self.cmd({"cmd": "saveall"})["error"], "cannot save the configuration")
        with open(s.path("/etc/linegw.conf")) as f:
            self.assertEqual(json.load(f), KEEP_ETH0)
        os.rmdir(s.path("/etc/linegw.conf.tmp"))
        self.assertEqual(self.cmd({"cmd": "saveall"}), {"cmd": "saveall"})
        with open(s.path("/etc/linegw.conf")) as f:
            text = f.read()
        self.assertIn('\n    "stName":"hall"', text)

        # the restart: the init script in a session of its own, nothing of
        # the daemon's open, QUIET set for it alone
        record = s.path("/restart.record")
        script = s.path("/stubs/linegw.sh")
        os.unlink(script)
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 -c %s \"$@\"\n" % shlex.quote(RECORDER % (record, record, record)))
        os.chmod(script, stat.S_IRWXU)
        self.assertEqual(self.cmd({"cmd": "restart"}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "restart"}), {"cmd": "restart"})
        d.wait_file(record)
        with open(record) as f:
            r = json.load(f)
        self.assertEqual((r["args"], r["quiet"], r["sid"]), (["restart"], "1", r["pid"]))
        self.assertEqual(r["fds"], {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"})

        # the next daemon starts with what was saved
        d.terminate()
        self.assertEqual(d.wait(), 0)
        d = self.d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.assertEqual(self.cmd({"cmd": "getName"})["name"], "hall")
