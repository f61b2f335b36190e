"""The daemon's web server seen through curl inside the daemon's namespace,
with the simulated board's session hook: a fixed secret, so the tests make
cookies of any age themselves, and a clock file that sets the server's "now".

    w = WebGateway(scratch)          # before scratch.start(..., env=w.env())
    status, headers, body = w.curl("/index.html")
    headers, answer = w.api({"cmd": "getName"}, cookies=w.cookies("admin", "pw"))
"""

import hashlib
import hmac
import json
import os
import subprocess
import time
import urllib.parse

SECRET = bytes(range(1, 21))
START = 1700000000   # the server's clock while a test sets none
COOKIE_ATTRIBUTES = "; path=/; SameSite=Strict"


def md5(data):
    return hashlib.md5(data if isinstance(data, bytes) else data.encode()).hexdigest()


def nonce(t, login):
    """The "nonce" cookie the server makes for the time text and the login."""
    return hmac.new(SECRET, (t + ":" + login).encode(), "md5").hexdigest()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers   # [(lower-case name, value)]
        self.body = body

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    def cookies(self):
        """Set-Cookie headers as {name: value}, each checked to end in
        "; path=/; SameSite=Strict"."""
        out = {}
        for v in self.all("set-cookie"):
            assert v.endswith(COOKIE_ATTRIBUTES), v
            name, value = v[:-len(COOKIE_ATTRIBUTES)].split("=", 1)
            out[name] = value
        return out

    def json(self):
        return json.loads(self.body.decode())


class WebGateway:
    def __init__(self, scratch):
        self.s = scratch
        self.clock_file = scratch.path("/web-clock")
        self.set_clock(START)
        for d in ("/www", "/usr/share/linegw", "/tmp/ssl"):
            os.makedirs(scratch.path(d), exist_ok=True)

    def env(self, **extra):
        return self.s.env(LINEGW_SIM_WEB_SECRET=SECRET.hex(), LINEGW_SIM_WEB_CLOCK=self.clock_file, **extra)

    def set_clock(self, seconds):
        with open(self.clock_file + ".tmp", "w") as f:
            f.write("%d\n" % seconds)
        os.replace(self.clock_file + ".tmp", self.clock_file)

    def www(self, name, data):
        path = self.s.path("/www/" + name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def users(self, text):
        with open(self.s.path("/usr/share/linegw/users.txt"), "w") as f:
            f.write(text)

    def users_file(self):
        with open(self.s.path("/usr/share/linegw/users.txt")) as f:
            return f.read()

    @staticmethod
    def cookies(login, password, issued=START):
        t = str(issued)
        n = nonce(t, login)
        return {"login": login, "time": t, "nonce": n, "password": md5(login + password + t + n)}

    def curl(self, url, *args, cookies=None, host="127.0.0.1", scheme="http", check=True):
        """One request; returns a Response, or the curl exit code when
        check is False and curl failed (the server closed the connection)."""
        cmd = ["curl", "-s", "-S", "-i", "--max-time", "10", "--path-as-is"]
        if cookies is not None:
            cmd += ["-H", "Cookie: " + "; ".join("%s=%s" % kv for kv in cookies.items())]
        if scheme == "https":
            cmd.append("-k")
        cmd += list(args) + ["%s://%s%s" % (scheme, host, url)]
        p = subprocess.run(["ip", "netns", "exec", self.s.ns] + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            if check:
                raise AssertionError("curl %s: %d %s" % (url, p.returncode, p.stderr.decode()))
            return p.returncode
        raw = p.stdout
        # a 100 Continue comes first for large bodies
        while raw.startswith(b"HTTP/1.1 100"):
            raw = raw.split(b"\r\n\r\n", 1)[1]
        head, body = raw.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = [(n.strip().lower(), v.strip()) for n, v in (l.split(":", 1) for l in lines[1:])]
        return Response(status, headers, body)

    def api(self, request, cookies=None, url="/api.php", get=False, headers=()):
        """Sends a command (a dict, or raw text) as the form field "json";
        returns (Response, answer)."""
        text = request if isinstance(request, str) else json.dumps(request, ensure_ascii=False)
        args = []
        for h in headers:
            args += ["-H", h]
        if get:
            r = self.curl(url + "?json=" + urllib.parse.quote(text), *args, cookies=cookies)
        else:
            r = self.curl(url, "--data-urlencode", "json=" + text, *args, cookies=cookies)
        assert r.status == 200, r.status
        assert r.header("content-type") == "application/json; charset=utf-8"
        return r, r.json()

    def login(self, login, password):
        """Logs in; the cookies the answer set."""
        r, answer = self.api({"cmd": "login", "login": login, "password": password}, url="/login.php")
        assert "error" not in answer and "error2" not in answer, answer
        return r.cookies()

    def wait_up(self, daemon, timeout=30):
        daemon.wait_line(r"HTTP daemon started", timeout=timeout)
        deadline = time.monotonic() + timeout
        while not self.s.listening("t", 80):
            assert time.monotonic() < deadline, "nothing listens on port 80"
            time.sleep(0.05)
