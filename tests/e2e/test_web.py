"""The management web server against the running daemon on the simulated
board, through curl in the daemon's namespace: static files, the protected
"/config.js", HTTPS, the sessions (aged through the board's clock hook), the
JSON command envelope, permissions and the user accounts."""

import contextlib
import ctypes
import gzip
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

from linegw_harness import KEEP_ETH0, ScratchTestCase, read_to_end
from web_client import START, Response, WebGateway, md5, nonce

USERS = "admin:adminpw:1:the administrator\nbob:bobpw:0:reads only\n"
INDEX = "<html><body>gateway</body></html>\n"
NOT_FOUND = b"<html><body><h1>Document not found</h1></body></html>\r\n"
FORBIDDEN = b"<html><body><h1>Forbidden</h1></body></html>\r\n"
NOT_LOGGED_IN = "not logged in"
IP_FREEBIND = 15
CLONE_NEWNET = 0x40000000


def tls_pair():
    """A throw-away self-signed certificate and its key, as texts."""
    with tempfile.TemporaryDirectory() as d:
        key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", "/CN=gateway", "-days", "1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(cert) as c, open(key) as k:
            return c.read(), k.read()


@contextlib.contextmanager
def in_namespace(s):
    """The calling thread visits the daemon's network namespace: sockets
    made meanwhile belong to it."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/run/netns/" + s.ns) as there, open("/proc/self/ns/net") as here:
        if libc.setns(there.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + s.ns)
        try:
            yield
        finally:
            if libc.setns(here.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


def waiting(seconds):
    return {"cmd": "login", "error2": "слишком много неудачных попыток входа, повторите через %d с" % seconds}


class WebTest(ScratchTestCase):
    def start(self, users=USERS, tls=None, before=None, wrapper=None):
        s = self.scratch()
        w = WebGateway(s)
        s.write_config(KEEP_ETH0)
        w.www("index.html", INDEX)
        w.www("config.js", "var gateway = {};\n")
        if users is not None:
            w.users(users)
        if tls:
            cert, key = tls
            with open(s.path("/tmp/ssl/sslcert"), "w") as f:
                f.write(cert)
            with open(s.path("/tmp/ssl/sslkey"), "w") as f:
                f.write(key)
        if before:
            before(s, w)
        s.start_sim()
        d = s.start("-d", env=w.env(), wrapper=wrapper)
        w.wait_up(d)
        return s, w, d

    def stop(self, d):
        """A clean stop: the servers end with the poller, nothing leaks."""
        d.terminate()
        self.assertEqual(d.wait(), 0, "\n".join(d.output()[-30:]))

    def test_static_files_and_the_protected_file_in_every_spelling(self):
        def files(s, w):
            w.www("text.css", "body {}\n")
            w.www("text.css.gz", gzip.compress(b"body {}\n"))
            w.www("plain.css", "p {}\n")
            w.www("logo.png", b"\x89PNG")
            w.www("app.js", "x();\n")
            w.www("data.bin", b"\x00\x01")
            w.www("sub/a.txt", "a")
            w.www('sub/<b>&"x.txt', "b")
            os.mkfifo(s.path("/www/pipe"))
        s, w, d = self.start(tls=("", ""), before=files)

        r = w.curl("/")
        self.assertEqual((r.status, r.body, r.header("content-type"), r.header("cache-control")),
                         (200, INDEX.encode(), "text/html; charset=utf-8", "no-cache"))
        etag = md5(INDEX)
        self.assertEqual(r.header("etag"), etag)
        r = w.curl("/index.html", "-H", 'If-None-Match: "%s"' % etag.upper())
        self.assertEqual((r.status, r.body, r.header("etag")), (304, b"", etag))
        self.assertEqual(w.curl("/", "-X", "get").body, INDEX.encode())
        r = w.curl("/", "-I")
        self.assertEqual(r.status, 501)
        self.assertEqual(w.curl("/index.html", "-X", "PUT").body,
                         b"<html><body><h1>Method not implemented</h1></body></html>\r\n")
        # a POST to a static file gets the file
        self.assertEqual(w.curl("/index.html", "-d", "a=b").body, INDEX.encode())

        r = w.curl("/text.css", "-H", "Accept-Encoding: deflate, GZIP")
        self.assertEqual((r.header("content-encoding"), r.header("content-type"), gzip.decompress(r.body)),
                         ("gzip", "text/css; charset=utf-8", b"body {}\n"))
        self.assertEqual(r.header("etag"), md5("body {}\n"))
        r = w.curl("/plain.css", "-H", "Accept-Encoding: gzip")
        self.assertEqual((r.header("content-encoding"), r.body), (None, b"p {}\n"))
        for url, kind in (("/logo.png", "image/png"), ("/app.js", "application/javascript; charset=utf-8"),
                          ("/data.bin", "application/octet-stream")):
            self.assertEqual(w.curl(url).header("content-type"), kind, url)

        r = w.curl("/sub")
        self.assertEqual(r.header("content-type"), "text/html")
        self.assertIsNone(r.header("etag"))
        page = r.body.decode()
        self.assertTrue(page.startswith("<html><head><title>/sub</title></head><body>\n<ul>\n"), page)
        self.assertIn('\t<li><a href="/sub/a.txt">a.txt</a></li>\n', page)
        self.assertIn('\t<li><a href="/sub/%3Cb%3E%26%22x.txt">&lt;b&gt;&amp;&quot;x.txt</a></li>\n', page)
        self.assertNotIn('"/sub/."', page)
        self.assertNotIn('"/sub/.."', page)
        self.assertEqual(page.count("<li>"), 2)
        self.assertEqual(w.curl("/nothing/").status, 404)
        self.assertEqual(w.curl("/missing.html").body, NOT_FOUND)
        # a pipe is neither waited on nor served
        self.assertEqual((w.curl("/pipe").status, w.curl("/pipe").body), (403, FORBIDDEN))

        # nothing outside /www, however the dots are written
        for url in ("/sub/../index.html", "/../usr/share/linegw/users.txt", "/%2e%2e/usr/share/linegw/users.txt",
                    "/sub/..%2f..%2fusr/share/linegw/users.txt", "/%2E%2E%2Fetc%2Flinegw.conf", "/..../x"):
            r = w.curl(url)
            self.assertEqual((r.status, r.body), (404, NOT_FOUND), url)

        # the protected file: refused in every spelling without a session
        spellings = ("/config.js", "//config.js", "/./config.js", "/sub/.//../config.js", "/%63onfig.js",
                     "/%2fconfig.js", "/.%2fconfig.js", "/config.js/", "///./config.js?x=1")
        for url in spellings:
            r = w.curl(url)
            expected = NOT_FOUND if ".." in url else FORBIDDEN
            self.assertEqual(r.body, expected, url)
        stale = w.cookies("admin", "adminpw", START - 86401)
        self.assertEqual(w.curl("/config.js", cookies=stale).status, 403)
        self.assertEqual(w.curl("/config.js", cookies=w.cookies("admin", "wrong")).status, 403)
        good = w.cookies("bob", "bobpw")
        for url in spellings:
            if ".." not in url:
                self.assertEqual(w.curl(url, cookies=good).body, b"var gateway = {};\n", url)

        # an empty key: plain HTTP only
        self.assertIn("cannot start HTTPS IPv4 daemon", d.messages())
        self.assertFalse(s.listening("t", 443))
        self.stop(d)

    def test_https_with_a_test_certificate_has_no_etag_and_no_tls_before_1_2(self):
        s, w, d = self.start(tls=tls_pair())
        d.wait_line("HTTPS IPv4 daemon started")
        etag = md5(INDEX)
        r = w.curl("/index.html", "-H", "If-None-Match: " + etag, scheme="https")
        self.assertEqual((r.status, r.body, r.header("etag")), (200, INDEX.encode(), None))
        self.assertEqual(w.curl("/index.html", scheme="http").header("etag"), etag)
        # the API over TLS, logged in from there
        cookies = w.login("admin", "adminpw")
        r = w.curl("/api.php", "-d", 'json={"cmd":"getName"}', "-H", "Origin: https://127.0.0.1",
                   cookies=cookies, scheme="https")
        self.assertEqual(r.json(), {"cmd": "getName", "name": ""})
        # the same origin on plain HTTP is another site
        r = w.curl("/api.php", "-d", 'json={"cmd":"getName"}', "-H", "Origin: http://127.0.0.1",
                   cookies=cookies, scheme="https")
        self.assertEqual(r.json()["error"], "cross-site request refused")
        # nothing older than TLS 1.2 (the client's own floor lowered to offer it)
        for version, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
            r = subprocess.run(["ip", "netns", "exec", s.ns, "openssl", "s_client", "-connect", "127.0.0.1:443",
                                version, "-cipher", "DEFAULT:@SECLEVEL=0"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode == 0, accepted, version + "\n" + r.stdout[-600:] + r.stderr[-600:])
        self.stop(d)

    def test_sessions_age_and_refresh_through_the_clock_hook(self):
        s, w, d = self.start()
        # no cookies: the nonce check comes first, and the answer clears all four
        r, a = w.api({"cmd": "getName"})
        self.assertEqual(a, {"cmd": "getName", "error": NOT_LOGGED_IN, "error2": "invalid nonce"})
        self.assertEqual(r.cookies(), {"login": "", "time": "", "nonce": "", "password": ""})

        r, a = w.api({"cmd": "login", "login": "admin", "password": "adminpw"}, url="/login.php")
        self.assertEqual(a, {"cmd": "login"})
        self.assertEqual(r.cookies(), w.cookies("admin", "adminpw", START))
        d.wait_until("the login logged", lambda: "user admin from [::ffff:127.0.0.1] authenticated" in d.messages())
        r, a = w.api({"cmd": "login", "login": "admin", "password": "nope"})
        self.assertEqual(a, {"cmd": "login", "error2": "неверное имя или пароль"})
        self.assertEqual(r.all("set-cookie"), [])
        d.wait_until("a wrong login audited",
                     lambda: any(m.endswith("admin from [::ffff:127.0.0.1]: incorrect login attempt")
                                 for m in d.output()))

        issued = w.cookies("admin", "adminpw", START)
        cases = [   # (clock, error2 or None, cookies re-issued)
            (START, None, False), (START + 15, None, False), (START + 20, None, False),
            (START + 21, None, True), (START + 86400, None, True),
            (START + 86401, "данные аутентификации устарели", False),
            (START - 1, "данные аутентификации устарели", False),
        ]
        for clock, error2, fresh in cases:
            w.set_clock(clock)
            r, a = w.api({"cmd": "getName"}, cookies=issued)
            self.assertEqual(a.get("error2"), error2, clock)
            expected = w.cookies("admin", "adminpw", clock) if fresh else issued
            self.assertEqual(r.cookies(), expected, clock)
        w.set_clock(START)

        forged = dict(issued, nonce=md5("x"))
        self.assertEqual(w.api({"cmd": "getName"}, cookies=forged)[1]["error2"], "invalid nonce")
        empty = dict(issued, password="")
        self.assertEqual(w.api({"cmd": "getName"}, cookies=empty)[1]["error2"], "нет данных аутентификации")
        for c in (w.cookies("admin", "other"), w.cookies("nobody", "adminpw")):
            self.assertEqual(w.api({"cmd": "getName"}, cookies=c)[1]["error2"], "неверное имя или пароль")
        # a time text that would overflow any subtraction
        huge = "-9223372036854775808"
        odd = dict(issued, time=huge, nonce=nonce(huge, "admin"))
        self.assertEqual(w.api({"cmd": "getName"}, cookies=odd)[1]["error2"], "данные аутентификации устарели")

        # bob's own cookies name no other login: with "admin" and the hash of
        # a guess, or of the right password, they are no session
        bob = w.cookies("bob", "bobpw")
        t, n = bob["time"], bob["nonce"]
        guesses = [(dict(bob, login="admin", password=md5("admin" + p + t + n)), "invalid nonce")
                   for p in ["guess%d" % i for i in range(30)] + ["adminpw"]]
        # cookies of admin's own (the test knows the secret) with a wrong
        # password are checked as a login is: five, then every check from
        # that address waits, the right password's and a login's too
        guesses += [(w.cookies("admin", "guess%d" % i), "неверное имя или пароль") for i in range(5)]
        guesses += [(w.cookies("admin", "guess%d" % i), "wait") for i in range(5, 30)]
        guesses += [(w.cookies("admin", "adminpw"), "wait")]
        args = []
        for c, _ in guesses:
            args += ["--next", "-s", "--interface", "127.0.0.50", "-w", "\\n",
                     "-H", "Cookie: " + "; ".join("%s=%s" % kv for kv in c.items()),
                     "http://127.0.0.1/api.php?json=" + urllib.parse.quote('{"cmd":"getName"}')]
        answers = [json.loads(line) for line in s.run("curl", *args[1:]).splitlines()]
        wait = waiting(1)["error2"]
        self.assertEqual([a.get("error2") for a in answers], [e.replace("wait", wait) for _, e in guesses])
        self.assertTrue(all(a["error"] == NOT_LOGGED_IN and "name" not in a for a in answers))
        r = w.curl("/login.php", "--interface", "127.0.0.50",
                   "--data-urlencode", "json=" + json.dumps({"cmd": "login", "login": "admin", "password": "adminpw"}))
        self.assertEqual((r.json(), r.cookies()), (waiting(1), {}))
        d.wait_until("a wrong session password audited",
                     lambda: any(m.endswith("admin from [::ffff:127.0.0.50]: incorrect session password")
                                 for m in d.output()))

        # a new password or a deleted user ends the sessions
        self.assertNotIn("error", w.api({"cmd": "chpass", "current": "bobpw", "new": "bob2"}, cookies=bob)[1])
        self.assertEqual(w.api({"cmd": "getName"}, cookies=bob)[1]["error2"], "неверное имя или пароль")
        bob = w.cookies("bob", "bob2")
        self.assertNotIn("error", w.api({"cmd": "getName"}, cookies=bob)[1])
        self.assertNotIn("error", w.api({"cmd": "deluser", "login": "bob"}, cookies=issued)[1])
        self.assertEqual(w.api({"cmd": "getName"}, cookies=bob)[1]["error2"], "неверное имя или пароль")

    def test_envelope_permissions_and_cross_site_requests(self):
        s, w, d = self.start()
        admin, bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")
        r = w.curl("/api.php", "-d", "other=1")
        self.assertEqual(r.json(), {"cmd": "", "error": "No request"})
        self.assertEqual(w.api("{not json", cookies=admin)[1], {"cmd": "", "error": "Invalid request"})
        self.assertEqual(w.api({"x": 1}, cookies=admin)[1], {"cmd": "", "error": 'no "cmd" field'})
        self.assertEqual(w.api({"cmd": 5}, cookies=admin)[1], {"cmd": "", "error": "'cmd' field must be string"})
        self.assertEqual(w.api({"cmd": "reboot!"}, cookies=admin)[1], {"cmd": "reboot!", "error": "Unknown command"})
        self.assertEqual(w.api({"cmd": "reboot!"})[1]["error"], NOT_LOGGED_IN)
        self.assertEqual(w.api({"cmd": "adduser"}, cookies=admin)[1]["error"], "no 'login' field")
        self.assertEqual(w.api({"cmd": "chperm", "login": "bob", "permissions": "1"}, cookies=admin)[1]["error"],
                         "'permissions' field must be integer")

        # permissions 0 against mask 1, whatever the client claims
        self.assertEqual(w.api({"cmd": "getName"}, cookies=bob)[1], {"cmd": "getName", "name": ""})
        for req in ({"cmd": "setName", "name": "x"},
                    {"cmd": "setName", "name": "x", "_PERMISSIONS": 1, "_USERNAME": "admin"}):
            self.assertEqual(w.api(req, cookies=bob)[1], {"cmd": "setName", "error": "access denied"})
        self.assertEqual(w.api({"cmd": "setName", "name": "hall"}, cookies=admin)[1], {"cmd": "setName"})
        # GET and "/login.php" are the same handler
        r, a = w.api({"cmd": "getName"}, cookies=admin, url="/login.php", get=True)
        self.assertEqual(a, {"cmd": "getName", "name": "hall"})
        self.assertEqual(r.cookies(), admin)   # every cookie of the request comes back as it was
        # a client's own address is overwritten
        w.api({"cmd": "login", "login": "bob", "password": "no", "_REMOTEADDR": "[10.9.9.9]"})
        self.assertTrue(any(m.endswith("bob from [::ffff:127.0.0.1]: incorrect login attempt") for m in d.output()))

        # bodies that are not form data, and form data over 1 MiB, end the request
        self.assertIsInstance(w.curl("/api.php", "-H", "Content-Type: application/json", "-d", '{"cmd":"x"}',
                                     check=False), int)
        big = s.path("/big.txt")
        with open(big, "w") as f:
            f.write("json=" + "a" * 1048577)
        self.assertIsInstance(w.curl("/api.php", "--data-binary", "@" + big, check=False), int)
        with open(big, "w") as f:
            f.write("json=" + '{"cmd":"getName"}' + "&pad=" + "a" * 1000000)
        self.assertEqual(w.curl("/api.php", "--data-binary", "@" + big, cookies=admin).json()["name"], "hall")

        # pages of other sites act with nobody's cookies; navigation is unchanged
        refused = {"cmd": "", "error": "cross-site request refused"}
        for headers in (["Origin: http://evil.example"], ["Origin: http://127.0.0.1:8080"], ["Origin: null"],
                        ["Sec-Fetch-Site: cross-site"], ["Origin: http://127.0.0.1", "Sec-Fetch-Site: cross-site"]):
            r, a = w.api({"cmd": "setName", "name": "evil"}, cookies=admin, headers=headers)
            self.assertEqual((a, r.all("set-cookie")), (refused, []), headers)
            r, a = w.api({"cmd": "setName", "name": "evil"}, cookies=admin, headers=headers, get=True)
            self.assertEqual(a, refused, headers)
        for headers in (["Origin: http://127.0.0.1"], ["Origin: HTTP://127.0.0.1:80", "Sec-Fetch-Site: same-origin"],
                        ["Sec-Fetch-Site: none"]):
            self.assertEqual(w.api({"cmd": "getName"}, cookies=admin, headers=headers)[1]["name"], "hall", headers)
        r = w.curl("/", "-H", "Sec-Fetch-Site: cross-site", "-H", "Origin: http://evil.example")
        self.assertEqual((r.status, r.body), (200, INDEX.encode()))
        self.assertEqual(w.api({"cmd": "getName"}, cookies=admin)[1]["name"], "hall")
        self.stop(d)

    def test_user_accounts_their_file_and_injection_attempts(self):
        users = ("admin:adminpw:1:the administrator\n"
                 "bob:bobpw:0:reads only\n"
                 "short:pw:0\n"               # no comment field: invalid
                 "trail:pw:5:\n"
                 "colons:pw:1:a:b::c\n"
                 "hex:pw:0x1:\n"              # invalid
                 "nothing:pw::x\n"
                 "neg:pw:-1:\n"
                 "\n"                         # invalid
                 "Иван:тайна:0:Cyrillic\n")
        s, w, d = self.start(users=users)
        self.assertEqual([m for m in d.messages() if "invalid line" in m],
                         ["/usr/share/linegw/users.txt: invalid line %d" % n for n in (3, 6, 9)])
        admin, bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")

        expected = [("admin", 1, "the administrator"), ("bob", 0, "reads only"), ("colons", 1, "a:b::c"),
                    ("neg", -1, ""), ("nothing", 0, "x"), ("trail", 5, ""), ("Иван", 0, "Cyrillic")]
        a = w.api({"cmd": "userlist"}, cookies=admin)[1]
        self.assertEqual([(u["login"], u["permissions"], u["comment"]) for u in a["list"]], expected)
        self.assertTrue(all(set(u) == {"login", "permissions", "comment"} for u in a["list"]))
        self.assertNotIn("error", w.api({"cmd": "getName"}, cookies=w.cookies("Иван", "тайна"))[1])

        for cmd in ({"cmd": "userlist"}, {"cmd": "adduser", "login": "x", "password": "y", "permissions": 1,
                                          "comment": ""},
                    {"cmd": "deluser", "login": "trail"}, {"cmd": "chperm", "login": "bob", "permissions": 1}):
            self.assertEqual(w.api(cmd, cookies=bob)[1]["error"], "access denied", cmd)

        # injection: every attempt answers an error and stores nothing
        before = w.users_file()
        attempts = [
            ({"cmd": "chpass", "current": "bobpw", "new": "x:1:"}, bob),
            ({"cmd": "chpass", "current": "bobpw", "new": "x\nadmin:x:1:"}, bob),
            ({"cmd": "chpass", "current": "bobpw", "new": "x\r"}, bob),
            ({"cmd": "chpass", "current": "bobpw", "new": "x\u0000y"}, bob),
        ]
        bad = {"login": "eve", "password": "pw", "permissions": 0, "comment": ""}
        for field, value in (("login", "ev:e"), ("login", "eve\nadmin"), ("login", "e;ve"), ("login", "e,ve"),
                             ("login", 'e"ve'), ("login", " eve"), ("login", "eve "), ("login", "e\u0001ve"),
                             ("password", "a:b"), ("password", "a\nb"), ("comment", "one\ntwo"),
                             ("comment", "one\rtwo")):
            attempts.append((dict(bad, cmd="adduser", **{field: value}), admin))
        for req, cookies in attempts:
            a = w.api(req, cookies=cookies)[1]
            self.assertIn("error", a, req)
            self.assertEqual(w.users_file(), before, req)
        self.assertEqual(w.api({"cmd": "userlist"}, cookies=admin)[1]["list"][1]["permissions"], 0)
        self.assertNotIn("error", w.api({"cmd": "getName"}, cookies=bob)[1])

        # changes rewrite the whole file in name order
        self.assertEqual(w.api(dict(bad, cmd="adduser", login="Пётр", comment="a:b"), cookies=admin)[1],
                         {"cmd": "adduser"})
        self.assertEqual(w.api(dict(bad, cmd="adduser", login="bob", password="new", permissions=1,
                                    comment="again"), cookies=admin)[1], {"cmd": "adduser"})
        self.assertEqual(w.api({"cmd": "chperm", "login": "ghost", "permissions": 1}, cookies=admin)[1]["error"],
                         "no such user")
        self.assertEqual(w.api({"cmd": "chperm", "login": "trail", "permissions": 3}, cookies=admin)[1],
                         {"cmd": "chperm"})
        self.assertEqual(w.api({"cmd": "deluser", "login": "admin"}, cookies=admin)[1]["error"], "access denied")
        self.assertEqual(w.api({"cmd": "deluser", "login": "ghost"}, cookies=admin)[1], {"cmd": "deluser"})
        self.assertEqual(w.api({"cmd": "chpass", "current": "bad", "new": "x"}, cookies=admin)[1]["error"],
                         "неверный текущий пароль")
        self.assertEqual(w.users_file(),
                         "admin:adminpw:1:the administrator\nbob:new:1:again\ncolons:pw:1:a:b::c\n"
                         "neg:pw:4294967295:\nnothing:pw:0:x\ntrail:pw:3:\n"
                         "Иван:тайна:0:Cyrillic\nПётр:pw:0:a:b\n")
        self.assertEqual(os.stat(s.path("/usr/share/linegw/users.txt")).st_mode & 0o777, 0o600)
        msgs = d.output()
        for audit in ("added user Пётр", "changed permissions for trail", "user ghost deleted"):
            self.assertTrue(any(m.endswith("admin from [::ffff:127.0.0.1]: " + audit) for m in msgs), audit)

        # lines added by hand show in the list at once; no file, no users
        with open(s.path("/usr/share/linegw/users.txt"), "a") as f:
            f.write("hand:pw:0:added\n")
        names = [u["login"] for u in w.api({"cmd": "userlist"}, cookies=admin)[1]["list"]]
        self.assertIn("hand", names)
        os.unlink(s.path("/usr/share/linegw/users.txt"))
        self.assertEqual(w.api({"cmd": "userlist"}, cookies=admin)[1], {"cmd": "userlist", "list": []})

        # passwords, also the attempted ones, never reach the log
        text = "\n".join(d.output())
        for secret in ("adminpw", "bobpw", "x:1:", "тайна"):
            self.assertNotIn(secret, text)
        self.assertIn('Received request: {"cmd":"chpass","current":"***","new":"***"}', text)
        self.stop(d)

    def test_password_guesses_from_one_address_are_slowed_and_others_log_in_at_once(self):
        s, w, d = self.start()
        wrong = {"cmd": "login", "login": "admin", "password": "guess"}
        right = {"cmd": "login", "login": "admin", "password": "adminpw"}
        refused = {"cmd": "login", "error2": "неверное имя или пароль"}

        def audit_lines():
            return [l for l in d.output() if re.search(r"admin from \[::ffff:127\.0\.0\.1\]: (incorrect login attempt"
                                                         r"|login refused unchecked)", l)]

        # 100 guesses over one connection: five are checked, the rest refused
        # unchecked at once, and a few of them logged
        url = "http://127.0.0.1/api.php?json=" + urllib.parse.quote(json.dumps(wrong))
        began = time.monotonic()
        out = s.run("curl", "-s", "--max-time", "30", "-w", "\\n", *[url] * 100)
        self.assertEqual([json.loads(line) for line in out.splitlines()], [refused] * 5 + [waiting(1)] * 95)
        # the right password from there waits too; from another address it works at once
        r, a = w.api(right)
        self.assertEqual((a, r.all("set-cookie")), (waiting(1), []))
        r = w.curl("/login.php", "--interface", "127.0.0.2", "--data-urlencode", "json=" + json.dumps(right))
        self.assertEqual((r.json(), r.cookies()), ({"cmd": "login"}, w.cookies("admin", "adminpw")))

        # each failure once the wait is over doubles the next wait; the right
        # password then logs in and starts afresh
        w.set_clock(START + 1)
        self.assertEqual(w.api(wrong)[1], refused)
        w.set_clock(START + 2)
        self.assertEqual(w.api(right)[1], waiting(1))
        w.set_clock(START + 3)
        self.assertEqual(w.api(right)[0].cookies(), w.cookies("admin", "adminpw", START + 3))
        self.assertEqual(w.api(wrong)[1], refused)

        # every one of the 105 attempts is logged or counted, the first five
        # logged, but only a few in all: the lines held back are counted at
        # the first one logged a second later
        time.sleep(1.1)
        w.api(wrong)
        seconds = time.monotonic() - began

        def held():
            return sum(int(m.group(1)) for m in (re.match(r"web: failed logins: (\d+) more not logged$", m)
                                                 for m in d.messages()) if m)
        d.wait_until("attempts neither logged nor counted", lambda: len(audit_lines()) + held() == 105)
        self.assertTrue(all(l.endswith("incorrect login attempt") for l in audit_lines()[:5]), audit_lines())
        # five a second at most, however long a loaded machine took for them
        self.assertLessEqual(len(audit_lines()), 5 * (int(seconds) + 2))
        self.stop(d)

    @staticmethod
    def raw_api(s, sent, cookies=None, family=socket.AF_INET, server="127.0.0.1"):
        """Commands sent at once, one connection each from its own source
        address (sent: [(source, command)]): every request but its last byte
        first, then the last bytes together; the answers in the same order."""
        cookie = "Cookie: %s\r\n" % "; ".join("%s=%s" % kv for kv in cookies.items()) if cookies else ""
        socks = []
        with in_namespace(s):
            for source, request in sent:
                c = socket.socket(family)
                c.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)   # any address of a local route
                c.bind((source, 0))
                socks.append(c)
        for c, (_, request) in zip(socks, sent):
            c.connect((server, 80))
            c.sendall(("GET /api.php?json=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r"
                       % (urllib.parse.quote(json.dumps(request)), cookie)).encode())
        for c in socks:
            c.send(b"\n")
        answers = []
        for c in socks:
            raw = read_to_end(c)
            c.close()
            answers.append(json.loads(raw.split(b"\r\n\r\n", 1)[1]))
        return answers

    def test_one_host_gets_one_budget_of_password_guesses(self):
        s, w, d = self.start()
        wrong = {"cmd": "login", "login": "admin", "password": "guess"}
        refused = {"cmd": "login", "error2": "неверное имя или пароль"}

        # 15 guesses at once (the most one address may send together), from
        # a fresh address each time, while a user of another address keeps
        # saving the users file (its lock held for each fsync): five are
        # checked, never more
        busy = threading.Event()

        def save_users(source):
            bob = w.cookies("bob", "bobpw")
            while not busy.is_set():
                self.raw_api(s, [(source, {"cmd": "chpass", "current": "bobpw", "new": "bobpw"})], bob)
        savers = [threading.Thread(target=save_users, args=("127.0.0.%d" % i,)) for i in (2, 3)]
        for t in savers:
            t.start()
        try:
            for i in range(10):
                answers = self.raw_api(s, [("127.0.0.%d" % (20 + i), wrong)] * 15)
                self.assertEqual(answers.count(refused), 5, answers)
        finally:
            busy.set()
            for t in savers:
                t.join()

        # a user who logs in with his own password between guesses at the
        # administrator's gives the address no new budget: five guesses are
        # checked, then his logins wait with the guesses
        right = {"cmd": "login", "login": "bob", "password": "bobpw"}
        url = "http://127.0.0.1/api.php?json="
        urls = [url + urllib.parse.quote(json.dumps(c)) for _ in range(60) for c in (wrong, right)]
        out = s.run("curl", "-s", "--max-time", "30", "--interface", "127.0.0.40", "-w", "\\n", *urls)
        answers = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(answers[0:10:2], [refused] * 5)
        self.assertEqual(answers[1:9:2], [{"cmd": "login"}] * 4)
        self.assertEqual(answers[9:], [waiting(1)] * 111)

        # the addresses of an IPv6 /64 share one budget: five guesses from one
        # of them, then those from others of the /64 wait, and the first
        # still waits after them
        s.run("ip", "-6", "route", "add", "local", "2001:db8:1::/64", "dev", "lo")
        first = "2001:db8:1::1"

        def guesses(sources):
            return self.raw_api(s, [(a, wrong) for a in sources], family=socket.AF_INET6, server="::1")
        self.assertEqual(guesses([first] * 5), [refused] * 5)
        others = ["2001:db8:1::%x" % (0x1000 + i) for i in range(45)]
        for i in range(0, len(others), 15):   # no more at once than one host may hold
            self.assertEqual(guesses(others[i:i + 15]), [waiting(1)] * len(others[i:i + 15]))
        self.assertEqual(guesses([first]), [waiting(1)])
        self.stop(d)

    def test_the_web_serves_once_the_daemons_descriptors_pass_1023(self):
        # The daemon starts with its descriptors up to 1023 taken but for
        # room for its start (as idle SIP connections of one host took them):
        # its listening sockets get numbers below 1024, then idle connections
        # to port 80 take what is left, and the web's next connections get
        # numbers past 1023.
        room = 64
        wrapper = ("exec /usr/bin/python3 -c '%s' \"$0\" \"$@\"" % "; ".join([
            "import os, resource, sys",
            "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, max(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))",
            "fd = os.open(\"/dev/null\", os.O_RDONLY)",
            "[os.dup2(fd, n) for n in range(fd + 1, %d)]" % (1024 - room),
            "os.set_inheritable(fd, True)",
            "os.execv(sys.argv[1], sys.argv[1:])"]))
        s, w, d = self.start(tls=tls_pair(), wrapper=wrapper)
        w.set_clock(START)

        def free_below_1024():
            return sorted(set(range(1024)) - {int(n) for n in os.listdir("/proc/%d/fd" % d.pid)})
        # the rest of the start: the proxy's transports open after the web
        d.wait_until("the proxy listens", lambda: s.listening("t", 5060))
        last = None
        while last != free_below_1024():
            last = free_below_1024()
            time.sleep(0.5)
        idle = []
        try:
            for _ in range(5):   # a descriptor the daemon opened for a moment may leave a number free
                free = free_below_1024()
                if not free:
                    break
                self.assertLess(len(idle) + len(free), 64, "more numbers free than the web takes connections")
                for _ in range(len(free) + 2):
                    with in_namespace(s):
                        c = socket.socket(socket.AF_INET)
                    c.bind(("127.0.0.%d" % (60 + len(idle) // 15), 0))
                    c.connect(("127.0.0.1", 80))
                    idle.append(c)
                time.sleep(0.3)
            self.assertEqual(free_below_1024(), [])
            # served over HTTP and HTTPS, and a login works
            for scheme in ("http", "https"):
                r = w.curl("/index.html", scheme=scheme, check=False)
                self.assertNotIsInstance(r, int, "curl %s failed: %s" % (scheme, r))
                self.assertEqual(r.body, INDEX.encode())
            self.assertEqual(w.login("admin", "adminpw"), w.cookies("admin", "adminpw"))
        finally:
            for c in idle:
                c.close()
        self.stop(d)

    def test_one_host_cannot_hold_every_connection(self):
        s, w, d = self.start(tls=tls_pair())
        s.run("ip", "-6", "route", "add", "local", "2001:db8:2::/64", "dev", "lo")
        opened = []
        self.addCleanup(lambda: [c.close() for c in opened])

        def connect(source, family=socket.AF_INET, server="127.0.0.1", first=b"G", port=80):
            with in_namespace(s):
                c = socket.socket(family)
            opened.append(c)
            c.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
            c.bind((source, 0))
            c.connect((server, port))
            c.sendall(first)   # a request head begun, one byte at a time
            return c

        def held(socks):
            """Those the server did not close."""
            out = []
            for c in socks:
                c.setblocking(False)
                try:
                    if c.recv(1) == b"":
                        continue
                except BlockingIOError:
                    out.append(c)
                except ConnectionResetError:
                    pass
            return out

        def settled(socks, count, what):
            """Those the server keeps once it closed all but count."""
            d.wait_until(what, lambda: len(held(socks)) <= count, timeout=10)
            time.sleep(0.2)
            out = held(socks)
            self.assertEqual(len(out), count, what)
            return out

        def logs_in(clock):
            r = w.curl("/login.php", "--data-urlencode",
                       "json=" + json.dumps({"cmd": "login", "login": "admin", "password": "adminpw"}), check=False)
            return isinstance(r, Response) and r.cookies() == w.cookies("admin", "adminpw", clock)

        # a legitimate slow request: its head is in, its body comes later
        slow = connect("127.0.0.2", first=b"P")
        body = "json=" + urllib.parse.quote(json.dumps({"cmd": "login", "login": "admin", "password": "adminpw"}))
        slow.sendall(("OST /login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode())
        # 100 addresses of one /64 get the connections of one address
        ipv6 = settled([connect("2001:db8:2::%x" % (i + 1), socket.AF_INET6, "::1") for i in range(100)], 15,
                       "one /64 holds 15 connections")
        self.assertTrue(logs_in(START))
        # a host with a few IPv4 addresses takes what is left of the 70
        ipv4 = settled([connect("127.0.0.%d" % (70 + i // 15)) for i in range(5 * 15)], 70 - 15 - 1,
                       "the IPv4 host holds the rest")
        self.assertFalse(logs_in(START))
        # and on the HTTPS port a handshake never begun
        tls = settled([connect("127.0.0.3", port=443, first=b"")], 1, "an idle TLS connection held")

        # the heads' deadline passes: the slow ones close, another byte or
        # not, and the administrator logs in; the request whose head was in
        # goes on
        for c in ipv6 + ipv4:
            c.sendall(b"E")
        w.set_clock(START + 31)
        d.wait_until("slow heads closed", lambda: not held(ipv6 + ipv4 + tls), timeout=10)
        d.wait_until("the administrator logs in", lambda: logs_in(START + 31), timeout=10)
        slow.sendall(body.encode())
        answer = read_to_end(slow)
        slow.close()
        self.assertIn(b"\r\n\r\n{\"cmd\":\"login\"}", answer)
        d.wait_until("closing logged", lambda: "connection closed: no request head within 30 s" in d.messages())
        self.stop(d)

    def test_login_names_reach_the_log_escaped_and_cut(self):
        s, w, d = self.start()
        # a line feed that would start a line of the sender's choosing, a
        # carriage return that would rewrite the line on a terminal
        forged = "eve\nlinegw[1]: api.cpp:1: admin from [::1]: password changed"
        w.api({"cmd": "login", "login": forged, "password": "x"})
        w.api({"cmd": "login", "login": "eve\radmin", "password": "x"})
        # a name of 900,000 bytes, sent without a session
        request = s.path("/big-login.json")
        with open(request, "w") as f:
            json.dump({"cmd": "login", "login": "a" * 900000, "password": "x"}, f)
        r = w.curl("/api.php", "--data-urlencode", "json@" + request)
        self.assertEqual(r.json(), {"cmd": "login", "error2": "неверное имя или пароль"})
        self.stop(d)

        out = d.output()
        self.assertFalse([l for l in out if l.startswith("linegw[1]:") or "\r" in l])
        texts = [re.sub(r"^linegw\[\d+\]: ", "", l) for l in out]   # audit lines have no source prefix
        for name in ("eve\\nlinegw[1]: api.cpp:1: admin from [::1]: password changed", "eve\\radmin",
                     "a" * 64 + "...[900000 bytes]"):
            self.assertIn(name + " from [::ffff:127.0.0.1]: incorrect login attempt", texts)
        shown = '{"cmd":"login","login":"%s","password":"***"}' % ("a" * 900000)
        self.assertIn("Received request: %s...[%d bytes]" % (shown[:1024], len(shown)), d.messages())
        self.assertLess(max(len(l) for l in out), 1200)

    def test_an_upload_without_a_session_leaves_no_file(self):
        s, w, d = self.start()
        payload = s.path("/payload.ipk")
        with open(payload, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024))
        before = sorted(os.listdir(s.path("/tmp")))
        for url in ("/ipkInstall.php", "/api.php"):
            w.curl(url, "-F", "ipk=@" + payload, "-F", "sig=@" + payload, check=False)
        self.assertEqual(sorted(os.listdir(s.path("/tmp"))), before)
