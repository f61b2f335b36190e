"""Stand-ins for the package pages' tests, all inside a scratch root: a fake
opkg that logs its argv (and WEB_UPGRADE) and prints canned output, a gpg
that runs the system's gpg but logs how it was called, a throw-away signing
key whose gpg home lies in the scratch root, and the pages' texts.

    opkg = FakeOpkg(scratch, {"update": [("line\n", 1), ("error\n", 2)]})
    key = SigningKey(scratch)         # installs /etc/opkg/trusted.gpg
    key.sign(path)                    # path + ".sig"
"""

import os
import shutil
import stat
import subprocess

PAGE_HEAD = ('<html xmlns="http://www.w3.org/1999/xhtml"><head>'
             '    <meta http-equiv="Content-Type" content="text/html; charset=utf-8">'
             '    <link rel="stylesheet" type="text/css" href="text.css">'
             '    <title>opkg update result</title>'
             '    <style>' + ' ' * 913 + '</style></head><body><pre>\n')
PAGE_TAIL = ('</pre><script language="javascript" type="text/javascript">\n<!--\n'
             'window.top.window.stopUpdate();\n-->\n</script></body></html>')
PAGE_END = "</body></html>\r\n"


def script(call):
    return ('<script language="javascript" type="text/javascript">\n<!--\nwindow.top.window.%s;\n-->\n</script>\n'
            % call)


def _sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _executable(path, text):
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


class FakeOpkg:
    """opkg for the daemon (the root's stand-in): each run appends its argv
    and WEB_UPGRADE to a log, copies a "-f" configuration, prints the canned
    output of its subcommand ([(text, 1 for stdout or 2 for stderr)]) and
    exits 0. "install" appends the package to a list and exits 1 when the
    package's content begins with "fail"."""

    def __init__(self, scratch, outputs):
        self.s = scratch
        self.log = scratch.path("/opkg-calls.log")
        self.conf = scratch.path("/opkg-conf.copy")
        self.installed = scratch.path("/opkg-installed")
        cases = ""
        for sub, lines in outputs.items():
            body = "".join("printf %%s %s%s\n" % (_sh_quote(t), " >&2" if fd == 2 else "") for t, fd in lines)
            cases += "%s)\n%s;;\n" % (sub, body)
        _executable(scratch.path("/stubs/opkg"), """#!/bin/sh
{ printf opkg; for a in "$@"; do printf ' [%%s]' "$a"; done; printf ' WEB_UPGRADE=%%s\\n' "${WEB_UPGRADE-unset}"; } >> %(log)s
[ "$1" = -f ] && { cat "$2" > %(conf)s; shift 2; }
case "$1" in
install)
    cat "$2" >> %(installed)s
    printf "Installing %%s (1.0) to root...\\nConfiguring it's <done>.\\n" "$(basename "$2")"
    head -c 4 "$2" | grep -q fail && { echo "Collected errors:" >&2; exit 1; }
    ;;
%(cases)s
esac
exit 0
""" % {"log": _sh_quote(self.log), "conf": _sh_quote(self.conf), "installed": _sh_quote(self.installed),
            "cases": cases})

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def packages(self):
        if not os.path.exists(self.installed):
            return b""
        with open(self.installed, "rb") as f:
            return f.read()


class Gpg:
    """The root's /usr/bin/gpg: the system's gpg, each run logged."""

    def __init__(self, scratch):
        self.log = scratch.path("/gpg-calls.log")
        _executable(scratch.path("/stubs/gpg"), """#!/bin/sh
{ printf gpg; for a in "$@"; do printf ' [%%s]' "$a"; done; echo; } >> %s
exec %s "$@"
""" % (_sh_quote(self.log), shutil.which("gpg")))

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()


class SigningKey:
    """A throw-away key made in a gpg home inside the scratch root (a
    private mount namespace hides any /run/user, so the agent's sockets stay
    in that home too); its public key becomes the trusted key ring."""

    def __init__(self, scratch, name="packages@linegw", install=True):
        self.home = scratch.path("/gpg-signer-" + name.split("@")[0])
        os.makedirs(self.home, mode=0o700)
        self._gpg("--quick-gen-key", name, "ed25519", "sign", "never")
        if install:
            os.makedirs(scratch.path("/etc/opkg"), exist_ok=True)
            with open(scratch.path("/etc/opkg/trusted.gpg"), "wb") as f:
                f.write(self._gpg("--export"))

    def _gpg(self, *args):
        cmd = " ".join(_sh_quote(a) for a in ("gpg", "--homedir", self.home, "--batch", "--yes", "--passphrase", "") + args)
        p = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /run/user 2>/dev/null; %s; rc=$?; "
                            "gpgconf --homedir %s --kill all; exit $rc" % (cmd, _sh_quote(self.home))],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return p.stdout

    def sign(self, path):
        self._gpg("--detach-sign", "-o", path + ".sig", path)
        return path + ".sig"
