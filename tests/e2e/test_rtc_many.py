"""32 peer connections at once between two processes of our stack (the
rtc_fleet tool), 9 MiB on each, every byte checked by SHA-256. When they
have closed, both processes must be back to the file descriptors and
threads they had before. The baseline is taken after one connection has
come and gone, because some things are made once per process on first use
and kept (usrsctp's iterator thread, a GLib wake-up descriptor)."""

import json
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "tools", "rtc_fleet")
COUNT = 32
SIZE = 9 * 1024 * 1024
# Executor threads and libnice's sockets go away shortly after the close.
SETTLE = 10


class Fleet:
    def __init__(self):
        self.proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, op, **args):
        self.proc.stdin.write((json.dumps(dict(op=op, **args)) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert "error" not in reply, (op, reply["error"])
        return reply

    def resources(self):
        now = self.call("resources")
        del now["reply"]
        return now

    def steady_resources(self, steady=2.0):
        """The process's counts once they have not changed for `steady`
        seconds (a connection may still be tearing down), or after SETTLE."""
        deadline = time.monotonic() + SETTLE
        last, since = self.resources(), time.monotonic()
        while time.monotonic() - since < steady and time.monotonic() < deadline:
            time.sleep(0.2)
            now = self.resources()
            if now != last:
                last, since = now, time.monotonic()
        return last

    def resources_back_to(self, want):
        """The counts once none is above want, or after SETTLE seconds."""
        deadline = time.monotonic() + SETTLE
        while True:
            now = self.resources()
            if all(now[k] <= want[k] for k in want) or time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def connect(a, b, count):
    answers = b.call("answer", offers=a.call("offer", count=count)["offers"])["answers"]
    a.call("remote", answers=answers)
    assert a.call("open")["open"] == count
    assert b.call("open")["open"] == count


def test_thirty_two_connections_move_their_bytes_and_give_back_fds_and_threads():
    a, b = Fleet(), Fleet()
    try:
        connect(a, b, 1)
        a.call("close")
        b.call("close")
        before = [a.steady_resources(), b.steady_resources()]
        connect(a, b, COUNT)
        sent = a.call("send", size=SIZE)["sha256"]
        assert b.call("received", size=SIZE)["sha256"] == sent
        assert len(set(sent)) == COUNT
        a.call("close")
        b.call("close")
        after = [a.resources_back_to(before[0]), b.resources_back_to(before[1])]
        for was, now in zip(before, after):
            assert all(now[k] <= was[k] for k in was), (before, after)
    finally:
        a.stop()
        b.stop()
