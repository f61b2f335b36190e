"""The update, install and log pages against the running daemon on the
simulated board, through curl in its namespace: opkg's output streamed byte
for byte between the page's head and tail (a fake opkg in the scratch root),
a signed package verified by the system's gpg against the trusted key ring
alone and installed, the log archive, and what no request can make them do:
run a shell, pass an option to opkg, delete a file it did not make, or
install for a user who may not change the gateway."""

import io
import os
import socket
import tarfile
import urllib.parse

from linegw_harness import KEEP_ETH0, ScratchTestCase
from package_tools import PAGE_END, PAGE_HEAD, PAGE_TAIL, FakeOpkg, Gpg, SigningKey, script
from web_client import WebGateway

USERS = "admin:adminpw:1:\nbob:bobpw:0:reads only\n"
ACCESS_DENIED = b"<html><body><h1>Access denied</h1></body></html>\r\n"
ERROR_PAGE = b"<html><body><h1>Error</h1></body></html>\r\n"

OUTPUTS = {
    "update": [("Downloading http://feed.example/zr-40/base/Packages.gz.\n", 1),
               (" * opkg_conf_parse_file: Duplicate src declaration (base http://x). Skipping.\n", 2),
               ("Updated list of available packages in /var/opkg-lists/base.\n", 1),
               ("Collected errors:\n * it's <b>odd</b>\n", 2),
               ("a last line without a newline", 1)],
    "list_upgradable": [("linegw - 1.0.3 - 1.0.4\n", 1), ("not a list line\n", 1),
                        ("libfoo - 2.0 - 2.0 - r2\n", 1), ("one - two\n", 1),
                        ("it's - 1\\a - <2>", 1)],
    "upgrade": [("Upgrading linegw on root from 1.0.3 to 1.0.4...\n", 1), ("Configuring linegw.\n", 2)],
}
OPKG_CONF = ("src/gz base http://old.example/feeds/zr-40/base\n"
             "src/gz extra https://old.example/zr-40/extra/zr-40/more\n"
             "dest root /\n"
             "option lists_dir /var/opkg-lists")


def content(path):
    with open(path, "rb") as f:
        return f.read()


def opening(text):
    """The start of a script block whose call begins with text."""
    return script("").rsplit(";", 1)[0] + text


def add_call(a, b, c):
    return script("addToListUpgradable('%s', '%s', '%s')" % (a, b, c))


class WebPagesTest(ScratchTestCase):
    def start(self, before=None):
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(KEEP_ETH0)
        w.users(USERS)
        self.opkg = FakeOpkg(s, OUTPUTS)
        if before:
            before(s)
        s.start_sim()
        d = self.d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.admin, self.bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")
        return s, w, d

    def tmp_becomes(self, s, names):
        """Waits until /tmp holds those names: a page's files go when
        libmicrohttpd frees its response, a moment after the last byte."""
        self.d.wait_until("/tmp keeps %s" % names, lambda: sorted(os.listdir(s.path("/tmp"))) == names, timeout=10)

    def update(self, w, cookies, **fields):
        return w.curl("/update.php?" + urllib.parse.urlencode(fields), cookies=cookies)

    def test_update_list_and_upgrade_stream_opkgs_output_and_refuse_injection(self):
        def conf(s):
            os.makedirs(s.path("/etc/opkg"))
            with open(s.path("/etc/opkg/opkg.conf"), "w") as f:
                f.write(OPKG_CONF)
        s, w, d = self.start(before=conf)

        r = self.update(w, self.admin, op="update")
        self.assertEqual((r.status, r.header("content-type")), (200, "text/html; charset=utf-8"))
        self.assertEqual(r.body.decode(), PAGE_HEAD + "Downloading http://feed.example/zr-40/base/Packages.gz.\n"
                         "Updated list of available packages in /var/opkg-lists/base.\n"
                         "Collected errors:\n * it's <b>odd</b>\n"
                         "a last line without a newline" + PAGE_TAIL)

        r = self.update(w, self.bob, op="list_upgradable")
        self.assertEqual(r.body.decode(), PAGE_HEAD + add_call("linegw", "1.0.3", "1.0.4")
                         + add_call("libfoo", "2.0", "2.0 - r2") + add_call("it\\'s", "1\\\\a", "\\x3c2>") + PAGE_TAIL)

        # upgrade: the right to change the gateway, then names only
        self.assertEqual(self.update(w, self.bob, op="upgrade", pkgs="linegw").body, ACCESS_DENIED)
        r = self.update(w, self.admin, op="upgrade", pkgs="linegw  libfoo+x-1.2_3")
        self.assertEqual(r.body.decode(), PAGE_HEAD + "Upgrading linegw on root from 1.0.3 to 1.0.4...\n"
                         "Configuring linegw.\n" + PAGE_TAIL)
        self.assertIn("executing 'opkg upgrade' by admin from [::ffff:127.0.0.1]", d.messages())

        # another repository: the feeds' base replaced, backslashes literal
        r = self.update(w, self.admin, op="update", repo="http://new.example/a\\1b")
        self.assertEqual(r.status, 200)
        with open(self.opkg.conf) as f:
            self.assertEqual(f.read(), "src/gz base http://new.example/a\\1b/base\n"
                             "src/gz extra http://new.example/a\\1b/more\n"
                             "dest root /\noption lists_dir /var/opkg-lists\n")
        calls = self.opkg.calls()
        temp = calls[-1].split(" ")[2][1:-1]
        self.assertTrue(os.path.basename(temp).startswith("opkgtemp"), calls[-1])
        d.wait_until("the temporary configuration stays", lambda: not os.path.exists(temp))
        self.assertEqual(calls, [
            "opkg [update] WEB_UPGRADE=unset",
            "opkg [list_upgradable] WEB_UPGRADE=unset",
            "opkg [upgrade] [linegw] [libfoo+x-1.2_3] WEB_UPGRADE=1",
            "opkg [-f] [%s] [update] WEB_UPGRADE=unset" % temp,   # not left in the daemon's environment
        ])

        # nothing a request sends reaches a shell or opkg's options
        before = sorted(os.listdir(s.path("/tmp")))
        for fields in ({"op": "upgrade", "pkgs": "linegw; touch %s" % s.path("/pwned")},
                       {"op": "upgrade", "pkgs": "$(touch %s)" % s.path("/pwned")},
                       {"op": "upgrade", "pkgs": "-o /tmp linegw"},
                       {"op": "upgrade", "pkgs": "linegw --force-depends"},
                       {"op": "upgrade", "pkgs": "linegw\tother"},
                       {"op": "update", "repo": "http://x/zr-40\nsrc/gz evil http://evil"},
                       {"op": "update", "repo": "http://x/ zr-40"},
                       {"op": "remove"}, {}):
            r = self.update(w, self.admin, **fields)
            self.assertEqual((r.status, r.body), (200, ERROR_PAGE), fields)
        self.assertEqual(len(self.opkg.calls()), 4)
        self.assertFalse(os.path.exists(s.path("/pwned")))
        self.tmp_becomes(s, before)

        # a board with the old configuration file gets the defaults forced
        with open(s.path("/etc/opkg.conf"), "w") as f:
            f.write("dest root /\n")
        self.update(w, self.admin, op="upgrade", pkgs="linegw")
        self.assertEqual(self.opkg.calls()[4:], ["opkg [upgrade] [-force-defaults] [linegw] WEB_UPGRADE=1"])

        # without a session, or from another site
        self.assertEqual(self.update(w, None, op="update").body, ACCESS_DENIED)
        r = w.curl("/update.php?op=update", "-H", "Sec-Fetch-Site: cross-site", cookies=self.admin)
        self.assertEqual(r.body, ACCESS_DENIED)
        self.assertEqual(len(self.opkg.calls()), 5)

    def test_signed_install_bad_and_missing_signatures_and_no_key_ring(self):
        def tools(s):
            self.gpg = Gpg(s)
            self.key = SigningKey(s)
            self.stranger = SigningKey(s, "stranger@elsewhere", install=False)
        s, w, d = self.start(before=tools)

        def package(name, content):
            path = s.path("/" + name)
            with open(path, "wb") as f:
                f.write(content)
            return path

        def install(ipk, sig=None, cookies=None):
            args = ["-F", "ipk=@%s;filename=p.ipk" % ipk]
            if sig:
                args += ["-F", "sig=@%s;filename=p.ipk.sig" % sig]
            return w.curl("/ipkInstall.php", *args, cookies=cookies or self.admin)

        good = package("good.ipk", b"good package " + os.urandom(2000))
        before = sorted(os.listdir(s.path("/tmp")))
        r = install(good, self.key.sign(good))
        self.assertEqual((r.status, r.header("content-type")), (200, "text/html; charset=utf-8"))
        self.assertEqual(r.body.decode(), "<html><body>" + script("ipkFileLoaded()") + script("ipkVerified()")
                         + script("ipkInstallFinished(0, '', 'Installing %s (1.0) to root...<br>"
                                  "Configuring it\\'s &lt;done&gt;.<br>')" % self.installed_name()) + PAGE_END)
        self.assertEqual(self.opkg.packages(), content(good))
        verify = self.gpg.calls()[-1].split(" ")
        self.assertEqual(verify[1:10], ["[--homedir]", verify[2], "[--batch]", "[--no-default-keyring]", "[--keyring]",
                                        "[%s]" % s.path("/etc/opkg/trusted.gpg"), "[--trust-model]", "[always]",
                                        "[--lock-never]"])
        self.assertTrue(verify[2].startswith("[" + s.path("/tmp/")), verify)
        self.assertEqual(self.opkg.calls()[-1].split(" ")[-1], "WEB_UPGRADE=1")
        self.tmp_becomes(s, before)   # the uploads and gpg's home are gone with the page

        # a signature of other content, by a key the ring does not hold, or none
        other = package("other.ipk", b"other package")
        for sig, why in ((self.key.sign(other), "BAD signature"), (self.stranger.sign(good), "No public key"),
                         (None, "no signature file")):
            r = install(good, sig).body.decode()
            head = "<html><body>" + script("ipkFileLoaded()") + opening("ipkInstallFinished(1, 'signature verify error', '")
            self.assertTrue(r.startswith(head), r)
            self.assertTrue(r.endswith("');\n-->\n</script>\n" + PAGE_END), r)
            self.assertIn(why, r)
            if sig:
                self.assertIn("<br>", r)
        self.assertEqual(self.opkg.packages(), content(good), "nothing else was installed")

        # the package manager's failure
        failing = package("fail.ipk", b"failing package")
        r = install(failing, self.key.sign(failing)).body.decode()
        self.assertIn(script("ipkVerified()") + opening("ipkInstallFinished(1, 'Ошибка установки пакета', 'Installing "),
                      r)
        self.assertIn("Collected errors:<br>')", r)

        # without the key ring: installed unverified
        os.unlink(s.path("/etc/opkg/trusted.gpg"))
        calls = len(self.gpg.calls())
        plain = package("plain.ipk", b"plain package")
        r = install(plain).body.decode()
        self.assertEqual(r, "<html><body>" + script("ipkFileLoaded()") + script(
            "ipkInstallFinished(0, '', 'Installing %s (1.0) to root...<br>Configuring it\\'s &lt;done&gt;.<br>')"
            % self.installed_name()) + PAGE_END)
        self.assertEqual(len(self.gpg.calls()), calls)

        # the right to change the gateway, a session, and POST with its own files
        installs = len(self.opkg.calls())
        r = install(plain, cookies=self.bob)
        self.assertEqual(r.body.decode(), "<html><body>" + script("ipkInstallFinished(1, 'access denied', '')")
                         + PAGE_END)
        r = w.curl("/ipkInstall.php", "-F", "ipk=@" + plain)
        self.assertEqual(r.body.decode(), "<html><body>" + script("ipkInstallFinished(1, 'not logged in', '')")
                         + PAGE_END)
        victim = package("victim", b"keep me")
        self.assertEqual(w.curl("/ipkInstall.php?ipk=%s&sig=%s" % (victim, victim), cookies=self.admin).status, 501)
        text = "%s' '/etc/linegw.conf" % victim
        w.curl("/ipkInstall.php", "--data-urlencode", "ipk=" + text, "--data-urlencode", "sig=" + victim,
               cookies=self.admin)
        self.assertEqual(content(victim), b"keep me")
        self.assertTrue(os.path.exists(s.path("/etc/linegw.conf")))
        # a form field's text is the content of a file of the request's own
        self.assertEqual(len(self.opkg.calls()), installs + 1)
        self.assertTrue(self.opkg.packages().endswith(text.encode()))
        self.assertNotIn(victim, self.opkg.calls()[-1])
        self.tmp_becomes(s, before)

    def installed_name(self):
        """The name of the upload file opkg was given last."""
        return os.path.basename(self.opkg.calls()[-1].split(" ")[2][1:-1])

    def test_log_archive_with_and_without_an_eth0_address(self):
        def logs(s):
            os.makedirs(s.path("/var/permlog"))
            with open(s.path("/var/permlog/messages"), "w") as f:
                f.write("a log line\n")
            with open(s.path("/stubs/tar"), "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % "/bin/tar")
        s, w, d = self.start(before=logs)
        host = socket.gethostname()

        r = w.curl("/logs.php", cookies=self.bob)
        self.assertEqual((r.status, r.header("content-type"), r.header("content-disposition")),
                         (200, "application/x-gzip", 'attachment; filename="logs-%s.tar.gz"' % host))
        with tarfile.open(fileobj=io.BytesIO(r.body), mode="r:gz") as t:
            self.assertEqual(t.extractfile("./messages").read(), b"a log line\n")

        s.run("ip", "addr", "add", "192.0.2.7/24", "dev", "eth0")
        r = w.curl("/logs.php", cookies=self.bob)
        self.assertEqual(r.header("content-disposition"), 'attachment; filename="logs-%s-192.0.2.7.tar.gz"' % host)

        self.assertEqual(w.curl("/logs.php").body, ACCESS_DENIED)
        # a failed archive is no whole download
        os.rename(s.path("/var/permlog"), s.path("/var/permlog.old"))
        self.assertIsInstance(w.curl("/logs.php", cookies=self.bob, check=False), int)
