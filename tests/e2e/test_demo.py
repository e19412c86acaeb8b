"""The demo agent (examples/demo-agent) with its two nodes: Chromium uploads
a file through the page into node a, the agent replicates every chunk to
node b, and the page downloads the file from b and compares; the agent's
own endpoints refuse bad input clearly; its permits work at the node; the
secret stays with the agent; ending the agent ends both nodes."""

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
NODES = ("a", "b")


class Demo:
    """The agent as make run starts it, on private storage directories and
    secret file."""

    def __init__(self, tmp_path):
        self.storage = {"a": str(tmp_path / "a"), "b": str(tmp_path / "b")}
        self.secret_file = str(tmp_path / "secret")
        # A process group of its own, as a command started from a shell.
        self.proc = subprocess.Popen(
            [sys.executable, AGENT, "--port", "0", "--storage", self.storage["a"], "--storage-b", self.storage["b"],
             "--secret-file", self.secret_file, "--node", BINARY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.messages = []  # (source, message): the nodes' events and the agent's reports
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
        self.node_addr = {n: self.wait_message(n, lambda e: e["event"] == "ready")["addr"] for n in NODES}

    def _read(self, lines):
        for raw in self.proc.stdout:
            line = raw.decode()
            match = re.match(r"(a|b|agent) (\{.*\})$", line)
            if match:
                self.messages.append((match.group(1), json.loads(match.group(2))))
            else:
                lines.put(line)

    def wait_message(self, source, pred, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for s, e in list(self.messages):
                if s == source and pred(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("no such message from %s; have %r" % (source, self.messages))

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
        """What the agent and its nodes wrote to standard error, once all ended."""
        self._stderr_reader.join(timeout=10)
        return b"".join(self._stderr).decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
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


def chunk_file(demo, node, chunk_id):
    with open(os.path.join(demo.storage[node], chunk_id + ".bin"), "rb") as f:
        return f.read()


def test_page_uploads_to_a_replicates_to_b_and_downloads_from_b(demo):
    size = 20 * 1048576
    out = subprocess.run(["node", "demo_upload.mjs", demo.url, str(size)],
                         capture_output=True, timeout=300, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    shown = json.loads(out.stdout.decode().strip().splitlines()[-1])
    assert shown["status"]["state"] == "replicated", (shown["status"], shown["messages"])
    chunks = shown["manifest"]["chunks"]
    assert shown["manifest"]["size"] == size
    assert [c["size"] for c in chunks] == [MAX_CHUNK, MAX_CHUNK, size - 2 * MAX_CHUNK]

    # The download the browser saved is the file, and the page says so.
    assert shown["downloaded"] == shown["sha256"] == shown["shaOriginal"] == shown["shaDownload"]
    assert shown["verdict"]["state"] == "match", shown["verdict"]

    for node in NODES:
        whole = hashlib.sha256()
        for c in chunks:
            data = chunk_file(demo, node, c["chunk_id"])
            assert (len(data), sha(data)) == (c["size"], c["sha256"]), node
            whole.update(data)
        assert whole.hexdigest() == shown["sha256"]
        assert sorted(os.listdir(demo.storage[node])) == sorted(c["chunk_id"] + ".bin" for c in chunks), node

    rows = [(r["a"], r["b"], r["cells"][1], int(r["cells"][2]), r["cells"][3]) for r in shown["rows"]]
    assert rows == [("stored", "replicated", c["chunk_id"], c["size"], c["sha256"]) for c in chunks]
    assert shown["progress"] == shown["replication"] == 1

    # Each chunk's way as the page was told it: stored on a, served by a, pulled by b.
    def ids(source, name):
        return sorted(m["chunk_id"] for s, m in [(x["source"], x["message"]) for x in shown["messages"]]
                      if s == source and m["event"] == name)
    expected = sorted(c["chunk_id"] for c in chunks)
    assert ids("a", "stored") == ids("a", "served") == ids("b", "pulled") == expected
    assert ids("agent", "replication_failed") == []
    print("demo page upload into a: %.1f MB/s" % (size / 1e6 / shown["status"]["seconds"]))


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
    ("POST", NO_SESSION + "/download", {"chunks": [GOOD_CHUNK["chunk_id"]]}, "application/json", None, 404,
     "no such session"),
    ("GET", NO_SESSION + "/events", None, None, None, 404, "no such session"),
    ("GET", NO_SESSION + "/permits", None, None, None, 405, "use POST"),
    ("GET", NO_SESSION + "/download", None, None, None, 405, "use POST"),
    ("GET", "/api/sessions", None, None, None, 405, "use POST"),
    ("POST", "/app.js", GOOD_CHUNK, "application/json", None, 405, "use GET"),
    ("GET", "/secret", None, None, None, 404, "not found"),
    ("GET", "/", None, None, "attacker.example", 403, "Host"),
])
def test_agent_refuses_bad_requests(demo, method, path, body, content_type, host, status, error):
    got_status, reply = demo.request(method, path, body, content_type, host)
    assert got_status == status
    assert error in reply["error"]


class AiortcPage:
    """A page's part played by aiortc: opens a session through the agent and
    uploads chunks with the agent's permits; connects with the first."""

    def __init__(self, demo):
        self.demo = demo
        self.loop = asyncio.new_event_loop()

        async def make():
            # aiortc takes the loop it runs on when the uploader is made.
            up = Uploader()
            return up, await up.offer()
        self.up, offer = self.loop.run_until_complete(make())
        status, self.opened = demo.request("POST", "/api/sessions", {"offer": offer})
        assert status == 200 and set(self.opened) == {"session_id", "answer"}, self.opened
        self.session_id = self.opened["session_id"]
        self.connected = False

    def permit(self, chunk):
        return self.demo.request("POST", "/api/sessions/%s/permits" % self.session_id, chunk)

    def upload(self, chunk_id, data):
        """Uploads one chunk with the agent's permit; returns the node's reply."""
        chunk = {"chunk_id": chunk_id, "size": len(data), "sha256": sha(data)}
        status, granted = self.permit(chunk)
        assert status == 200 and set(granted) == {"permit"}

        async def send():
            if not self.connected:
                await self.up.accept(self.opened["answer"])
                self.connected = True
            ch = self.up.channels[0]
            await ch.open()
            ch.send("PUT %s %d %s %s" % (chunk_id, len(data), chunk["sha256"], granted["permit"]))
            await ch.send_bytes(data)
            return await ch.next()
        return self.loop.run_until_complete(send())

    def download(self, chunk_ids):
        return self.demo.request("POST", "/api/sessions/%s/download" % self.session_id, {"chunks": chunk_ids})

    def close(self):
        self.loop.run_until_complete(self.up.close())
        self.loop.close()


@pytest.fixture
def page(demo):
    p = AiortcPage(demo)
    yield p
    p.close()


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
def test_permit_requests_are_checked(page, change, error):
    status, reply = page.permit(dict(GOOD_CHUNK, **change))
    assert status == 400 and error in reply["error"]


def test_permits_work_at_the_node_and_secrets_stay_with_the_agent(demo, page):
    with open(demo.secret_file) as f:
        secret = f.read()
    assert len(secret) == 64 and os.stat(demo.secret_file).st_mode & 0o777 == 0o600
    assert [node_answers(demo.node_addr[n], secret) for n in NODES] == [200, 200]

    chunk_id = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"
    status, granted = page.permit({"chunk_id": chunk_id, "size": 5, "sha256": sha(b"hello")})
    assert page.upload(chunk_id, b"hello") == "OK " + chunk_id.lower()
    page.loop.run_until_complete(page.up.close())
    demo.wait_message("a", lambda e: e["event"] == "session_closed" and e["session_id"] == page.session_id)
    status, reply = page.permit(GOOD_CHUNK)
    assert (status, reply) == (410, {"error": "session closed"})
    replies = [page.opened, granted] + [demo.request("GET", p)[1] for p in ("/", "/app.js", "/zbupload.js")]
    assert not [r for r in replies if secret in str(r)]
    assert chunk_file(demo, "a", chunk_id.lower()) == b"hello"


def test_download_from_b_checks_every_chunk(demo, page):
    data = {"11111111-0000-4000-8000-000000000000": b"first ", "22222222-0000-4000-8000-000000000000": b"second"}
    for chunk_id, chunk in data.items():
        assert page.upload(chunk_id, chunk) == "OK " + chunk_id
        demo.wait_message("b", lambda e: e["event"] == "pulled" and e["chunk_id"] == chunk_id)
    first, second = data
    assert page.download([second, first]) == (200, b"secondfirst ")
    assert page.download([first]) == (200, b"first ")

    status, reply = page.download([first, GOOD_CHUNK["chunk_id"]])
    assert status == 409 and "is not one of this session's" in reply["error"]
    for body in ([], [5], "x"):
        status, reply = page.download(body)
        assert status == 400 and "chunks must be a list" in reply["error"]

    # b's copy changed after it was stored: the agent does not hand it out.
    with open(os.path.join(demo.storage["b"], second + ".bin"), "wb") as f:
        f.write(b"SECOND")
    status, reply = page.download([first, second])
    assert status == 500 and "node b's copy is damaged: chunk %s" % second in reply["error"]


def test_replication_goes_on_when_its_link_has_ended(demo, page):
    first, second = "11111111-0000-4000-8000-000000000000", "22222222-0000-4000-8000-000000000000"
    assert page.upload(first, b"first") == "OK " + first
    pulled = demo.wait_message("b", lambda e: e["event"] == "pulled" and e["chunk_id"] == first)
    with open(demo.secret_file) as f:
        secret = f.read()
    host, port = demo.node_addr["a"].rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("DELETE", "/links/%s" % pulled["link_id"], headers={"X-ZB-P2P-Secret": secret})
    assert conn.getresponse().status == 200
    conn.close()

    assert page.upload(second, b"second") == "OK " + second
    again = demo.wait_message("b", lambda e: e["event"] == "pulled" and e["chunk_id"] == second, timeout=150)
    assert again["link_id"] != pulled["link_id"]
    assert chunk_file(demo, "b", second) == b"second"


def test_secret_file_is_kept_across_starts(demo, tmp_path):
    with open(demo.secret_file) as f:
        secret = f.read()
    assert demo.stop() == 0
    again = Demo(tmp_path)
    try:
        with open(demo.secret_file) as f:
            assert f.read() == secret
        assert [node_answers(again.node_addr[n], secret) for n in NODES] == [200, 200]
    finally:
        again.stop()


@pytest.mark.parametrize("how", ["stdin", "sigterm", "ctrl-c"])
def test_ending_the_agent_ends_both_nodes(demo, how):
    if how == "stdin":
        demo.proc.stdin.close()
    elif how == "sigterm":
        demo.proc.send_signal(signal.SIGTERM)
    else:
        # A terminal sends SIGINT to the whole foreground process group.
        os.killpg(demo.proc.pid, signal.SIGINT)
    assert demo.proc.wait(timeout=30) == 0, demo.stderr()
    assert demo.stderr().count("stdin closed, exiting") == 2
    for n in NODES:
        with pytest.raises(ConnectionRefusedError):
            node_answers(demo.node_addr[n], "x" * 16)


def read_cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")


@pytest.mark.parametrize("victim", NODES)
def test_agent_exits_when_a_node_dies(demo, victim):
    with open("/proc/%d/task/%d/children" % (demo.proc.pid, demo.proc.pid)) as f:
        children = [int(p) for p in f.read().split()]
    [pid] = [p for p in children if demo.storage[victim].encode() in read_cmdline(p)]
    os.kill(pid, signal.SIGKILL)
    assert demo.proc.wait(timeout=30) == 1
    assert "node %s exited on its own" % victim in demo.stderr()
    for n in NODES:
        with pytest.raises(ConnectionRefusedError):
            node_answers(demo.node_addr[n], "x" * 16)

