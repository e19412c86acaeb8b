"""A peer whose host candidates all hide behind "<uuid>.local" names, as
browsers write them: our stack asks the system resolver and checks what it
resolves to. Nothing in the test network answers multicast DNS (a responder
would need a daemon and a bus), so the names reach the resolver through a
hosts file that only the answering process sees, in a mount namespace of its
own. The offering side gets the answer without candidates, so the pair can
only come from the answerer's checks towards the resolved addresses.

Both sides are the rtc_peer tool (our stack alone)."""

import json
import os
import queue
import re
import subprocess
import threading
import time
import uuid

from nodeproc import ROOT

TOOL = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "tools", "rtc_peer")
PATIENCE = 30
CANDIDATE = re.compile(r"^(a=candidate:\S+ 1 udp \d+ )(\d+\.\d+\.\d+\.\d+)( \d+ typ host)$")


class Peer:
    """One rtc_peer process: JSON commands in, replies and events out, its
    standard error kept."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.backlog = []
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()
        self.wait(lambda l: l.get("event") == "ready")

    @staticmethod
    def _pump(stream, put):
        for raw in stream:
            put(raw.decode("utf-8", "replace"))

    def wait(self, match):
        for i, line in enumerate(self.backlog):
            if match(line):
                return self.backlog.pop(i)
        while True:
            try:
                line = json.loads(self.lines.get(timeout=PATIENCE))
            except queue.Empty:
                raise AssertionError("rtc_peer said nothing matching; stderr %r" % self.stderr)
            if match(line):
                return line
            self.backlog.append(line)

    def wait_stderr(self, text):
        """The lines of standard error holding text, once there is one."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            found = [l for l in list(self.stderr) if text in l]
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError("no %r on rtc_peer's standard error: %r" % (text, self.stderr))

    def call(self, op, **args):
        self.proc.stdin.write((json.dumps(dict(op=op, **args)) + "\n").encode())
        self.proc.stdin.flush()
        reply = self.wait(lambda l: l.get("reply") == op)
        assert "error" not in reply, reply["error"]
        return reply

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=PATIENCE)


def test_names_the_system_resolves_become_candidates_our_side_checks(tmp_path):
    offerer = Peer([TOOL])
    answerer = None
    try:
        offer = offerer.call("offer", channels=["x"])["sdp"]
        hosts = ["127.0.0.1 localhost"]
        hidden = []
        for line in offer.split("\r\n"):
            m = CANDIDATE.match(line)
            if m:
                name = "%s.local" % uuid.uuid4()
                hosts.append("%s %s" % (m.group(2), name))
                line = m.group(1) + name + m.group(3)
            elif line.startswith("a=candidate:"):
                continue  # only named candidates may lead to the offerer
            hidden.append(line)
        assert len(hosts) > 1, offer
        hosts_file = tmp_path / "hosts"
        hosts_file.write_text("\n".join(hosts) + "\n")

        answerer = Peer(["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$1"',
                         str(hosts_file), TOOL])
        answer = answerer.call("answer", sdp="\r\n".join(hidden))["sdp"]
        bare = "".join(l + "\r\n" for l in answer.split("\r\n") if l and not l.startswith("a=candidate:"))
        offerer.call("remote", type="answer", sdp=bare)

        for peer in (offerer, answerer):
            peer.wait(lambda l: l.get("event") == "state" and l.get("state") == "connected")
        assert answerer.call("pair")["remote"] == "host"
        assert offerer.call("pair")["remote"] == "prflx"
        told = answerer.wait_stderr("hidden remote candidates:")
        assert len(told) == 1 and "unresolvable" not in told[0], told
        assert told[0].count(" resolved to ") == len(hosts) - 1, told
    finally:
        offerer.stop()
        if answerer:
            answerer.stop()
