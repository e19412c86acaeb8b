"""The demo agent (examples/demo-agent) with its node: Chromium uploads a
file through the page; the agent's own endpoints refuse bad input clearly;
its permits work at the node; the secret stays with the agent; ending the
agent ends the node."""

import asyncio
import hashlib
import http.client
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from nodeproc import BINARY, ROOT
from uploader import Uploader, sha

AGENT = os.path.join(ROOT, "examples", "demo-agent", "agent.py")
BROWSER_DIR = os.path.join(ROOT, "tests", "browser")
MAX_CHUNK = 9437184


class Demo:
    """The agent as make run starts it, on a private storage directory and
    secret file."""

    def __init__(self, tmp_path):
        self.storage = str(tmp_path / "storage")
        self.secret_file = str(tmp_path / "secret")
        # A process group of its own, as a command started from a shell.
        self.proc = subprocess.Popen(
            [sys.executable, AGENT, "--port", "0", "--storage", self.storage, "--secret-file", self.secret_file,
             "--node", BINARY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.events = []
        lines = queue.Queue()
        threading.Thread(target=self._read, args=(lines,), daemon=True).start()
        self._stderr = []
        self._stderr_reader = threading.Thread(target=lambda: self._stderr.extend(self.proc.stderr), daemon=True)
        self._stderr_reader.start()
        deadline = time.monotonic() + 15
        while True:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            match = re.match(r"demo page: (http://127\.0\.0\.1:(\d+)/)", line)
            if match:
                break
        self.url, self.port = match.group(1), int(match.group(2))
        # The agent prints its page once the node is ready, but the event
        # and the line travel separately.
        self.node_addr = self.wait_event(lambda e: e["event"] == "ready")["addr"]

    def _read(self, lines):
        for raw in self.proc.stdout:
            line = raw.decode()
            try:
                self.events.append(json.loads(line))
            except ValueError:
                lines.put(line)

    def wait_event(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in list(self.events):
                if pred(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("no such event; have %r" % self.events)

    def request(self, method, path, body=None, content_type="application/json", host=None):
        """Returns (status, decoded JSON body or the raw bytes)."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        headers = {"Content-Type": content_type} if body is not None else {}
        if host:
            headers["Host"] = host
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        finally:
            conn.close()
        try:
            return reply.status, json.loads(data)
        except ValueError:
            return reply.status, data

    def stderr(self):
        """What the agent and its node wrote to standard error, once both ended."""
        self._stderr_reader.join(timeout=10)
        return b"".join(self._stderr).decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        return self.proc.returncode


@pytest.fixture
def demo(tmp_path):
    d = Demo(tmp_path)
    yield d
    if d.proc.poll() is None:
        d.proc.kill()
        d.proc.wait()


def node_answers(addr, secret):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=5)
    try:
        conn.request("GET", "/health", headers={"X-ZB-P2P-Secret": secret})
        return conn.getresponse().status
    finally:
        conn.close()


def test_page_uploads_a_file_in_three_chunks(demo):
    size = 20 * 1048576
    out = subprocess.run(["node", "demo_upload.mjs", demo.url, str(size)],
                         capture_output=True, timeout=180, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    shown = json.loads(out.stdout.decode().strip().splitlines()[-1])
    assert shown["status"]["state"] == "done", shown["status"]
    manifest = shown["manifest"]
    chunks = manifest["chunks"]
    assert manifest["size"] == size
    assert [c["size"] for c in chunks] == [MAX_CHUNK, MAX_CHUNK, size - 2 * MAX_CHUNK]

    whole = hashlib.sha256()
    for c in chunks:
        with open(os.path.join(demo.storage, c["chunk_id"] + ".bin"), "rb") as f:
            data = f.read()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (c["size"], c["sha256"])
        whole.update(data)
    assert whole.hexdigest() == shown["sha256"]
    assert sorted(os.listdir(demo.storage)) == sorted(c["chunk_id"] + ".bin" for c in chunks)

    rows = [(r["state"], r["cells"][1], int(r["cells"][2]), r["cells"][3]) for r in shown["rows"]]
    assert rows == [("stored", c["chunk_id"], c["size"], c["sha256"]) for c in chunks]
    assert shown["progress"] == 1
    stored = {e["chunk_id"]: e["sha256"] for e in shown["events"] if e["event"] == "stored"}
    assert stored == {c["chunk_id"]: c["sha256"] for c in chunks}
    print("demo page upload: %.1f MB/s" % (size / 1e6 / shown["status"]["seconds"]))


GOOD_CHUNK = {"chunk_id": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "size": 5, "sha256": "a" * 64}
NO_SESSION = "/api/sessions/0123456789abcdef"


@pytest.mark.parametrize("method, path, body, content_type, host, status, error", [
    ("POST", "/api/sessions", b"{}", "text/plain", None, 415, "application/json"),
    ("POST", "/api/sessions", b"{", "application/json", None, 400, "body is not JSON"),
    ("POST", "/api/sessions", [], "application/json", None, 400, "body must be a JSON object"),
    ("POST", "/api/sessions", {"offer": "v=0"}, "application/json", None, 400, "offer must be"),
    ("POST", "/api/sessions", {"offer": {"type": "answer", "sdp": "v=0"}}, "application/json", None, 400,
     "offer must be"),
    ("POST", "/api/sessions", {"offer": {"type": "offer", "sdp": "v=0\r\n"}}, "application/json", None, 400,
     "node refused the session: remote description"),
    ("POST", "/api/sessions", b"{" + b" " * 70000 + b"}", "application/json", None, 413, "larger than"),
    ("POST", NO_SESSION + "/permits", GOOD_CHUNK, "application/json", None, 404, "no such session"),
    ("GET", NO_SESSION + "/events", None, None, None, 404, "no such session"),
    ("GET", NO_SESSION + "/permits", None, None, None, 405, "use POST"),
    ("GET", "/api/sessions", None, None, None, 405, "use POST"),
    ("POST", "/app.js", GOOD_CHUNK, "application/json", None, 405, "use GET"),
    ("GET", "/secret", None, None, None, 404, "not found"),
    ("GET", "/", None, None, "attacker.example", 403, "Host"),
])
def test_agent_refuses_bad_requests(demo, method, path, body, content_type, host, status, error):
    got_status, reply = demo.request(method, path, body, content_type, host)
    assert got_status == status
    assert error in reply["error"]


def aiortc_offer():
    async def make():
        up = Uploader()
        return up, await up.offer()
    loop = asyncio.new_event_loop()
    up, offer = loop.run_until_complete(make())
    return loop, up, offer


@pytest.mark.parametrize("change, error", [
    ({"chunk_id": "aaaaaaaa-bbbb-cccc-dddd"}, "chunk_id must be a UUID"),
    ({"chunk_id": 5}, "chunk_id must be a UUID"),
    ({"size": 0}, "size must be an integer from 1 to 9437184"),
    ({"size": MAX_CHUNK + 1}, "size must be an integer"),
    ({"size": "5"}, "size must be an integer"),
    ({"size": True}, "size must be an integer"),
    ({"sha256": "a" * 63}, "sha256 must be 64 hexadecimal digits"),
    ({"sha256": "g" * 64}, "sha256 must be 64 hexadecimal digits"),
])
def test_permit_requests_are_checked(demo, change, error):
    loop, up, offer = aiortc_offer()
    try:
        status, opened = demo.request("POST", "/api/sessions", {"offer": offer})
        assert status == 200, opened
        status, reply = demo.request("POST", "/api/sessions/%s/permits" % opened["session_id"],
                                     dict(GOOD_CHUNK, **change))
        assert status == 400 and error in reply["error"]
    finally:
        loop.run_until_complete(up.close())
        loop.close()


def test_permits_work_at_the_node_and_secrets_stay_with_the_agent(demo):
    with open(demo.secret_file) as f:
        secret = f.read()
    assert len(secret) == 64 and os.stat(demo.secret_file).st_mode & 0o777 == 0o600
    assert node_answers(demo.node_addr, secret) == 200

    loop, up, offer = aiortc_offer()
    try:
        status, opened = demo.request("POST", "/api/sessions", {"offer": offer})
        assert status == 200 and set(opened) == {"session_id", "answer"}
        session_id = opened["session_id"]
        data = b"hello"
        chunk = {"chunk_id": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "size": len(data), "sha256": sha(data)}
        status, granted = demo.request("POST", "/api/sessions/%s/permits" % session_id, chunk)
        assert status == 200 and set(granted) == {"permit"}

        async def upload():
            await up.accept(opened["answer"])
            ch = up.channels[0]
            await ch.open()
            ch.send("PUT %s %d %s %s" % (chunk["chunk_id"], len(data), chunk["sha256"], granted["permit"]))
            await ch.send_bytes(data)
            return await ch.next()
        assert loop.run_until_complete(upload()) == "OK " + chunk["chunk_id"].lower()
        loop.run_until_complete(up.close())
        demo.wait_event(lambda e: e["event"] == "session_closed" and e["session_id"] == session_id)
        status, reply = demo.request("POST", "/api/sessions/%s/permits" % session_id, chunk)
        assert (status, reply) == (410, {"error": "session closed"})
        replies = [opened, granted] + [demo.request("GET", p)[1] for p in ("/", "/app.js", "/zbupload.js")]
    finally:
        loop.close()
    assert not [r for r in replies if secret in str(r)]
    assert os.path.exists(os.path.join(demo.storage, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.bin"))


def test_secret_file_is_kept_across_starts(demo, tmp_path):
    with open(demo.secret_file) as f:
        secret = f.read()
    assert demo.stop() == 0
    again = Demo(tmp_path)
    try:
        with open(demo.secret_file) as f:
            assert f.read() == secret
        assert node_answers(again.node_addr, secret) == 200
    finally:
        again.stop()


@pytest.mark.parametrize("how", ["stdin", "sigterm", "ctrl-c"])
def test_ending_the_agent_ends_the_node(demo, how):
    if how == "stdin":
        demo.proc.stdin.close()
    elif how == "sigterm":
        demo.proc.send_signal(signal.SIGTERM)
    else:
        # A terminal sends SIGINT to the whole foreground process group.
        os.killpg(demo.proc.pid, signal.SIGINT)
    assert demo.proc.wait(timeout=15) == 0, demo.stderr()
    assert "stdin closed, exiting" in demo.stderr()
    with pytest.raises(ConnectionRefusedError):
        node_answers(demo.node_addr, "x" * 16)


def test_agent_exits_when_its_node_dies(demo):
    with open("/proc/%d/task/%d/children" % (demo.proc.pid, demo.proc.pid)) as f:
        [node_pid] = [int(p) for p in f.read().split()]
    os.kill(node_pid, signal.SIGKILL)
    assert demo.proc.wait(timeout=15) == 1
    assert "the node exited on its own" in demo.stderr()
