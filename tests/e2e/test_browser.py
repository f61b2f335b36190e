"""The web server as a browser meets it: headless chromium logs in through
"/login.php" from a fixture page, loads the protected "/config.js" and runs
commands, over HTTP and HTTPS; a page of another site (another address of the
board's LAN) cannot make it run a command or an upgrade with the gateway's
cookies, by link, form or fetch; the update and install pages, loaded in a
frame of a fixture management page, call its functions in order."""

import json
import os
import shutil
import subprocess
import sys
import time

from chromium_pipe import Chromium
from linegw_harness import KEEP_ETH0, ScratchTestCase
from package_tools import FakeOpkg, Gpg, SigningKey
from web_client import WebGateway

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_fixture")
NAME = "Главная станция"
BOARD = "10.0.0.1"
OTHER = "10.0.0.2"


class BrowserTest(ScratchTestCase):
    def test_login_and_commands_over_http_and_https_and_none_from_another_site(self):
        if not shutil.which("chromium"):
            self.skipTest("chromium is not installed")
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(dict(KEEP_ETH0, stName=NAME))
        for name in ("gateway.html", "config.js"):
            shutil.copy(os.path.join(FIXTURE, name), s.path("/www/" + name))
        w.users("admin:adminpw:1:\n")
        s.make_tls_certificate()
        s.start_sim()
        d = s.start("-d", env=w.env())
        w.wait_up(d)
        d.wait_line("HTTPS IPv4 daemon started")
        # The board on its LAN address, where plain HTTP is no secure
        # context (a browser sends no Sec-Fetch-Site there); the other site
        # at another address of that LAN.
        s.run("ip", "addr", "add", BOARD + "/24", "dev", "eth0")
        s.run("ip", "addr", "add", OTHER + "/24", "dev", "eth0p")

        other = s.path("/other-site")
        os.makedirs(other)
        shutil.copy(os.path.join(FIXTURE, "attack.html"), other)
        site = subprocess.Popen(["ip", "netns", "exec", s.ns, sys.executable, "-m", "http.server", "8080", "--bind",
                                 OTHER, "--directory", other],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(site.wait)
        self.addCleanup(site.terminate)
        deadline = time.monotonic() + 10
        while not s.listening("t", 8080):
            self.assertLess(time.monotonic(), deadline, "the other site does not listen")
            time.sleep(0.05)

        admin = w.cookies("admin", "adminpw")

        def name():
            return w.api({"cmd": "getName"}, cookies=admin)[1]["name"]

        with Chromium(s.ns, flags=["--ignore-certificate-errors"]) as c:
            for scheme in ("http", "https"):
                board = "%s://%s" % (scheme, BOARD)

                def log_in():
                    c.navigate(board + "/gateway.html")
                    self.assertEqual(c.evaluate("logIn('admin', 'adminpw')"), {"cmd": "getName", "name": NAME},
                                     scheme)

                c.call("Network.clearBrowserCookies", session=True)
                c.navigate(board + "/gateway.html")
                self.assertEqual(c.evaluate("loadScript('/config.js').then(() => 'loaded', () => 'refused')"),
                                 "refused", scheme)
                self.assertEqual(c.evaluate("logIn('admin', 'wrong')"),
                                 {"cmd": "login", "error2": "неверное имя или пароль"}, scheme)
                log_in()
                self.assertIs(c.evaluate("window.gatewayConfig.loaded"), True, scheme)
                self.assertEqual(c.evaluate("document.cookie.split('; ').map(c => c.split('=')[0]).sort().join()"),
                                 "login,nonce,password,time", scheme)
                cookies = c.call("Network.getCookies", session=True, urls=[board])["cookies"]
                self.assertEqual(sorted((k["name"], k.get("sameSite")) for k in cookies),
                                 [(n, "Strict") for n in ("login", "nonce", "password", "time")], scheme)
                # the board's own page changes the name, and back
                self.assertEqual(c.evaluate("api({cmd: 'setName', name: 'hall'})"), {"cmd": "setName"}, scheme)
                self.assertEqual(name(), "hall")
                self.assertEqual(c.evaluate("api({cmd: 'setName', name: %s})" % json.dumps(NAME)),
                                 {"cmd": "setName"}, scheme)

                # another site's link, form and fetch, each with a fresh session
                for how, landing in (("link", "/api.php"), ("post", "/api.php"), ("update", "/update.php"),
                                     ("fetch", None)):
                    log_in()
                    c.navigate("http://%s:8080/attack.html?board=%s#%s" % (OTHER, board, how))
                    if landing:
                        c.wait_for("location.href.startsWith(%s) && document.readyState === 'complete'"
                                   % json.dumps(board + landing))
                        text = c.evaluate("document.body.innerText")
                        self.assertTrue(any(refusal in text for refusal in
                                            ("not logged in", "cross-site request refused", "Access denied")),
                                        (scheme, how, text))
                    else:
                        c.wait_for("document.title === 'sent'")
                    self.assertEqual(name(), NAME, (scheme, how))
                    self.assertFalse([call for call in s.stub_calls() if call.startswith("opkg")], (scheme, how))

                log_in()
                self.assertEqual(c.evaluate("api({cmd: 'getName'})"), {"cmd": "getName", "name": NAME}, scheme)

    def test_update_and_install_pages_call_the_management_page_in_order(self):
        if not shutil.which("chromium"):
            self.skipTest("chromium is not installed")
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(KEEP_ETH0)
        for name in ("gateway.html", "packages.html", "config.js"):
            shutil.copy(os.path.join(FIXTURE, name), s.path("/www/" + name))
        w.users("admin:adminpw:1:\n")
        opkg = FakeOpkg(s, {"list_upgradable": [("linegw - 1.0 - 1.1\n", 1), ("Collected errors: none\n", 2),
                                                ("it's - 2 - 3\n", 1)]})
        Gpg(s)
        key = SigningKey(s)
        package = s.path("/linegw_1.1.ipk")
        with open(package, "wb") as f:
            f.write(b"package " + os.urandom(64))
        signature = key.sign(package)
        s.start_sim()
        d = s.start("-d", env=w.env())
        w.wait_up(d)

        with Chromium(s.ns) as c:
            c.navigate("http://127.0.0.1/gateway.html")
            self.assertEqual(c.evaluate("logIn('admin', 'adminpw')"), {"cmd": "getName", "name": ""})
            c.navigate("http://127.0.0.1/packages.html")

            calls = c.evaluate("runUpdate('list_upgradable')")
            self.assertEqual(calls, [["addToListUpgradable", "linegw", "1.0", "1.1"],
                                     ["addToListUpgradable", "it's", "2", "3"], ["stopUpdate"]])
            self.assertEqual(c.evaluate("document.getElementById('upgradable').innerText"),
                             "linegw\t1.0\t1.1\nit's\t2\t3")

            document = c.call("DOM.getDocument", session=True)["root"]["nodeId"]
            for field, path in (("ipk", package), ("sig", signature)):
                node = c.call("DOM.querySelector", session=True, nodeId=document,
                              selector="input[name=%s]" % field)["nodeId"]
                c.call("DOM.setFileInputFiles", session=True, nodeId=node, files=[path])
            calls = c.evaluate("submitInstall()")
            self.assertEqual([call[0] for call in calls], ["ipkFileLoaded", "ipkVerified", "ipkInstallFinished"])
            self.assertEqual(calls[2][1:3], [0, ""])
            self.assertEqual(c.evaluate("document.getElementById('state').innerText"), "installed")
            self.assertIn("Configuring it's <done>.", c.evaluate("document.getElementById('output').innerText"))
        self.assertEqual(opkg.packages()[:8], b"package ")

    def test_the_browser_starts_when_its_pipes_get_descriptors_3_and_4(self):
        # A process with only 0-2 open makes its first pipe on 3 and 4, where
        # the browser's ends must land.
        if not shutil.which("chromium"):
            self.skipTest("chromium is not installed")
        s = self.scratch()
        script = ("import os, sys\n"
                  "from chromium_pipe import Chromium\n"
                  "assert not any(os.path.exists('/proc/self/fd/%d' % n) for n in (3, 4)), os.listdir('/proc/self/fd')\n"
                  "with Chromium(sys.argv[1]) as c:\n"
                  "    print(c.evaluate('6 * 7'))\n")
        r = subprocess.run([sys.executable, "-c", script, s.ns], cwd=os.path.dirname(os.path.abspath(__file__)),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "42\n"), r.stderr)
