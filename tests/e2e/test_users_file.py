"""What the board keeps as text against the running daemon: the web users
file's faults are logged with its name (a malformed line, a file that gives
nobody, a folder in its place), a user added reaches the disk with its
folder's entry, and a configuration holding bytes that are not UTF-8 is
answered as the UTF-8 the answer says it is."""

import glob
import json
import os
import re
import signal
import subprocess
import time

from linegw_harness import KEEP_ETH0, ScratchTestCase
from web_client import WebGateway

USERS = "/usr/share/linegw/users.txt"


class UsersFileTest(ScratchTestCase):
    def traced(self, d, action):
        """The renames, opens and flushes the daemon's threads make while
        action runs, as strace writes them."""
        log = d.scratch.path("/strace.log")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=rename,renameat,renameat2,openat,fsync",
                                   "-o", log, "-p", str(d.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tracer.kill)

        def attached():
            for status in glob.glob("/proc/%d/task/*/status" % d.pid):
                with open(status) as f:
                    if "\nTracerPid:\t%d\n" % tracer.pid not in f.read():
                        return False
            return True
        d.wait_until("strace did not attach", attached, timeout=10)
        action()
        tracer.send_signal(signal.SIGINT)
        tracer.wait(10)
        with open(log) as f:
            return f.read().splitlines()

    def test_the_users_file_is_named_flushed_and_its_faults_said_and_answers_are_utf8(self):
        s = self.scratch()
        w = WebGateway(s)
        w.users("admin:adminpw:1:\nbroken line\n")
        config = dict(KEEP_ETH0, stName="__NAME__")
        with open(s.path("/etc/linegw.conf"), "wb") as f:
            # a name written in Latin-1 beside one in UTF-8
            f.write(json.dumps(config).encode().replace(b"__NAME__", b"h\xe9ll \xd0\x9f"))
        s.start_sim()
        d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.assertIn("%s: invalid line 2" % USERS, d.messages())
        admin = w.cookies("admin", "adminpw")

        r = w.curl("/api.php", "--data-urlencode", 'json={"cmd":"getName"}', cookies=admin)
        self.assertEqual(r.header("content-type"), "application/json; charset=utf-8")
        self.assertEqual(json.loads(r.body.decode("utf-8")), {"cmd": "getName", "name": "h\u00e9ll \u041f"})

        # The new file's name reaches the disk: its folder is flushed after the rename.
        def add():
            self.assertEqual(w.api({"cmd": "adduser", "login": "bob", "password": "bobpw", "permissions": 0,
                                    "comment": ""}, cookies=admin)[1], {"cmd": "adduser"})
        calls = self.traced(d, add)
        file, folder = re.escape(s.path(USERS)), re.escape(s.path(os.path.dirname(USERS)))
        renamed = [i for i, c in enumerate(calls) if re.search(r'rename(at2?)?\(.*"%s\.tmp",.*"%s"' % (file, file), c)]
        self.assertTrue(renamed, "\n".join(calls))
        opened = [(i, m.group(1)) for i, c in enumerate(calls) if i > renamed[0]
                  for m in [re.search(r'openat\(AT_FDCWD, "%s", [^)]*O_DIRECTORY[^)]*\) = (\d+)' % folder, c)] if m]
        self.assertTrue([c for i, c in enumerate(calls) for at, fd in opened
                         if i > at and re.search(r"fsync\(%s\) += 0" % fd, c)], "\n".join(calls))

        # A users file that gives nobody, or a folder in its place, is said.
        for users, said in ((None, "cannot read %s: Is a directory" % USERS), ("", None)):
            d.kill()
            if os.path.isdir(s.path(USERS)):
                os.rmdir(s.path(USERS))
            else:
                os.unlink(s.path(USERS))
            if users is None:
                os.mkdir(s.path(USERS))
            else:
                w.users(users)
            d = s.start("-d", env=w.env())
            w.wait_up(d)
            self.assertIn("%s holds no user: nobody can log in" % USERS, d.messages())
            if said:
                self.assertIn(said, d.messages())
