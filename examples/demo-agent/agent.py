"""A small zbnode agent that shows both roles of the node.

It starts two nodes, a and b, and serves a page on 127.0.0.1 from which a
person uploads a file into node a with the browser library: one upload
session per page, with a random permit key, and a permit for each chunk the
page announces. Every chunk that a stores is then replicated to b over a
peer link (replicator.py), and the page can download the file again as b
holds it. The nodes' control secret and the permit keys stay here. Ends on
Ctrl-C or at the end of its standard input, and ends the nodes with it."""

import argparse
import json
import os
import re
import secrets
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

import zbnode  # noqa: E402

import download  # noqa: E402
from replicator import Replicator  # noqa: E402
from sessions import BadChunk, NotOnB, Sessions, parse_chunk  # noqa: E402

STATIC = {
    "/": (os.path.join(HERE, "page", "index.html"), "text/html; charset=utf-8"),
    "/app.js": (os.path.join(HERE, "page", "app.js"), "text/javascript; charset=utf-8"),
    "/zbupload.js": (os.path.join(ROOT, "clients", "js", "zbupload.js"), "text/javascript; charset=utf-8"),
}
SESSION_PATH = re.compile(r"^/api/sessions/([0-9a-f]{16})/(permits|events|download)$")
# An offer with every candidate is a few kilobytes; the chunk list of a
# download names about 1600 chunks in this much.
MAX_BODY = 64 * 1024
KEEPALIVE_S = 15
STOP_WAIT_S = 15


class Refusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Agent:
    """Nodes a and b, the sessions opened on a, and the replication to b."""

    def __init__(self, args, secret):
        self.sessions = Sessions()
        self.storage_b = args.storage_b
        self._print_lock = threading.Lock()
        self.replicator = Replicator(args.storage_b, self._report)
        self.a = zbnode.Node(args.node, args.storage, secret=secret, on_event=lambda e: self._on_event("a", e))
        try:
            self.b = zbnode.Node(args.node, args.storage_b, secret=secret, on_event=lambda e: self._on_event("b", e))
        except zbnode.NodeError:
            self.a.close()
            raise
        self.replicator.start(self.a, self.b)

    def say(self, source, text):
        with self._print_lock:
            print(source, text, flush=True)

    def _on_event(self, source, event):
        if not isinstance(event, zbnode.TextLine):
            self.sessions.record(source, event.fields)
        if source == "a" and isinstance(event, zbnode.Stored):
            self.replicator.submit(event.chunk_id, event.size, event.sha256)
        self.say(source, event.line.rstrip("\n"))

    def _report(self, message):
        self.sessions.record("agent", message)
        if message["event"] != "pulling":  # progress is for the page, not the terminal
            self.say("agent", json.dumps(message, sort_keys=True, separators=(",", ":")))

    def close(self):
        self.replicator.stop()
        statuses = {"a": self.a.close(), "b": self.b.close()}
        self.replicator.join(STOP_WAIT_S)
        return statuses

    def open_session(self, body):
        offer = body.get("offer")
        if (not isinstance(offer, dict) or offer.get("type") != "offer"
                or not isinstance(offer.get("sdp"), str) or not offer["sdp"].strip()):
            raise Refusal(400, 'offer must be {"type": "offer", "sdp": "<the SDP text>"}')
        session_id = secrets.token_hex(8)
        key = zbnode.new_key()
        # Registered first, so that the events of the set-up find it.
        self.sessions.add(session_id, key)
        try:
            reply = self.a.api.open_session(session_id, {"type": "offer", "sdp": offer["sdp"]}, permit_key=key)
        except zbnode.ApiError as e:
            self.sessions.drop(session_id)
            # 400 means the offer did not suit the node; 503 that it has
            # as many sessions as it takes.
            raise Refusal(e.status if e.status in (400, 503) else 502,
                          "node refused the session: %s" % e.error) from None
        except OSError as e:
            self.sessions.drop(session_id)
            raise Refusal(502, "node a unreachable: %s" % e) from None
        return {"session_id": session_id, "answer": reply["answer"]}

    def session(self, session_id):
        session = self.sessions.get(session_id)
        if session is None:
            raise Refusal(404, "no such session")
        return session

    def permit_for(self, session_id, body):
        session = self.session(session_id)
        if session.closed:
            raise Refusal(410, "session closed")
        try:
            chunk_id, size, sha256 = parse_chunk(body)
        except BadChunk as e:
            raise Refusal(400, str(e)) from None
        return {"permit": zbnode.permit(session.permit_key, chunk_id, size, sha256)}

    def chunks_on_b(self, session_id, body):
        """The chunks a download asks for, each checked on b's disk; returns
        (chunks, total size)."""
        session = self.session(session_id)
        ids = body.get("chunks")
        if not isinstance(ids, list) or not ids or not all(isinstance(c, str) for c in ids):
            raise Refusal(400, "chunks must be a list of the file's chunk ids, in order")
        try:
            chunks = self.sessions.on_b(session, [c.lower() for c in ids])
            return chunks, download.check(self.storage_b, chunks)
        except NotOnB as e:
            raise Refusal(409, str(e)) from None
        except download.Damaged as e:
            raise Refusal(500, "node b's copy is damaged: %s" % e) from None


class Handler(BaseHTTPRequestHandler):
    server_version = "zbnode-demo-agent"

    def log_message(self, fmt, *args):
        pass  # the terminal belongs to the nodes' events

    @property
    def agent(self):
        return self.server.agent

    def do_GET(self):
        if not self._host_ok():
            return
        if self.path in STATIC:
            file, content_type = STATIC[self.path]
            with open(file, "rb") as f:
                self._send(200, f.read(), content_type)
            return
        match = SESSION_PATH.match(self.path)
        if match and match.group(2) == "events":
            self._stream_events(match.group(1))
        elif match or self.path == "/api/sessions":
            self._error(405, "use POST", allow="POST")
        else:
            self._error(404, "not found")

    def do_POST(self):
        if not self._host_ok():
            return
        match = SESSION_PATH.match(self.path)
        try:
            if self.path == "/api/sessions":
                reply = self.agent.open_session(self._body())
            elif match and match.group(2) == "permits":
                reply = self.agent.permit_for(match.group(1), self._body())
            elif match and match.group(2) == "download":
                self._download(*self.agent.chunks_on_b(match.group(1), self._body()))
                return
            elif match or self.path in STATIC:
                raise Refusal(405, "use GET")
            else:
                raise Refusal(404, "not found")
        except Refusal as e:
            self._error(e.status, str(e), allow="GET" if e.status == 405 else None)
            return
        self._send(200, json.dumps(reply).encode() + b"\n", "application/json")

    def _host_ok(self):
        if self.headers.get("Host") in self.server.hosts:
            return True
        self._error(403, "unexpected Host header; open the page at http://%s/" % sorted(self.server.hosts)[0])
        return False

    def _body(self):
        # A page of another site may send a form here unasked, but a JSON
        # body only after a CORS preflight, which this agent never grants.
        if self.headers.get_content_type() != "application/json":
            raise Refusal(415, "send the body as application/json")
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            raise Refusal(411, "Content-Length required")
        if int(length) > MAX_BODY:
            raise Refusal(413, "body larger than %d bytes" % MAX_BODY)
        try:
            body = json.loads(self.rfile.read(int(length)))
        except ValueError as e:
            raise Refusal(400, "body is not JSON: %s" % e) from None
        if not isinstance(body, dict):
            raise Refusal(400, "body must be a JSON object")
        return body

    def _download(self, chunks, total):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(total))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            download.write(self.agent.storage_b, chunks, self.wfile)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away

    def _stream_events(self, session_id):
        if self.agent.sessions.get(session_id) is None:
            self._error(404, "no such session")
            return
        # EventSource sends the number of the last message it saw when it
        # reconnects; it then gets only what it missed.
        last = self.headers.get("Last-Event-ID", "0")
        seq = int(last) if last.isdigit() else 0
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            while not self.server.stopping.is_set():
                messages = self.agent.sessions.messages_after(session_id, seq, KEEPALIVE_S)
                if messages is None:
                    return  # forgotten; reconnecting gets 404, which ends EventSource's retries
                out = [": keepalive\n\n"] if not messages else []
                for seq, source, message in messages:
                    # The source is the message's type: the page listens for "a", "b" and "agent".
                    out.append("id: %d\nevent: %s\ndata: %s\n\n" % (seq, source, json.dumps(message)))
                self.wfile.write("".join(out).encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away

    def _send(self, status, data, content_type, allow=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        if allow:
            self.send_header("Allow", allow)
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status, message, allow=None):
        self._send(status, json.dumps({"error": message}).encode() + b"\n", "application/json", allow)


def load_secret(path):
    """The nodes' control secret from path; made there (owner-only) when the
    file is missing or empty."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        with open(path) as f:
            secret = f.read().strip()
    except FileNotFoundError:
        secret = ""
    if not secret:
        secret = secrets.token_hex(32)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secret)
    os.chmod(path, 0o600)
    if len(secret.encode()) < 16:
        raise SystemExit("agent: the secret in %s is shorter than 16 bytes" % path)
    return secret


def parse_args(argv):
    p = argparse.ArgumentParser(description="Runs two zbnode nodes, a and b, serves an upload page for a on "
                                            "127.0.0.1 and replicates every chunk a stores to b.")
    p.add_argument("--port", type=int, default=0, help="port of the page (default: any free port)")
    p.add_argument("--storage", default=os.path.join(ROOT, "var", "storage"), help="node a's storage directory")
    p.add_argument("--storage-b", default=os.path.join(ROOT, "var", "storage-b"), help="node b's storage directory")
    p.add_argument("--secret-file", default=os.path.join(ROOT, "var", "secret"),
                   help="file holding the nodes' control secret, made when missing")
    p.add_argument("--node", default=os.path.join(ROOT, "build", "zbnode"), help="the node executable")
    return p.parse_args(argv)


def watch_stdin(stopping):
    # The raw descriptor: a thread blocked in Python's buffered reader
    # would stop the interpreter from shutting down cleanly.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass  # no usable standard input counts as its end, as for the node
    stopping.set()


def watch_node(name, node, stopping, died):
    status = node.wait()
    if not stopping.is_set():
        died.append((name, status))
        stopping.set()


def main(argv):
    args = parse_args(argv)
    secret = load_secret(args.secret_file)
    for storage in (args.storage, args.storage_b):
        os.makedirs(storage, exist_ok=True)
    try:
        agent = Agent(args, secret)
    except zbnode.NodeError as e:
        raise SystemExit("agent: %s" % e) from None
    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as e:
        agent.close()
        raise SystemExit("agent: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror)) from None
    server.daemon_threads = True
    port = server.server_address[1]
    server.agent = agent
    server.stopping = stopping = threading.Event()
    # Pages are served under these names only: a page of another site that
    # reaches this port under a name of its own (DNS rebinding) must not
    # obtain permits or files.
    server.hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
    threading.Thread(target=server.serve_forever, daemon=True).start()

    died = []
    threading.Thread(target=watch_stdin, args=(stopping,), daemon=True).start()
    for name, node in (("a", agent.a), ("b", agent.b)):
        threading.Thread(target=watch_node, args=(name, node, stopping, died), daemon=True).start()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    agent.say("demo page:", "http://127.0.0.1:%d/  (Ctrl-C or Ctrl-D ends agent and nodes)" % port)

    # Waiting in slices leaves the signal handlers a chance to run.
    while not stopping.wait(1):
        pass
    server.shutdown()
    agent.close()
    if died:
        raise SystemExit("agent: node %s exited on its own with status %d" % died[0])


if __name__ == "__main__":
    main(sys.argv[1:])
