"""A small zbnode agent with an upload page.

It starts the node as its child, serves a page on 127.0.0.1 from which a
person uploads a file with the browser library, opens one upload session
per page with a random permit key and hands the page a permit for each
chunk it announces. The node's control secret and the permit keys stay
here. Ends on Ctrl-C or at the end of its standard input, and ends the node
with it."""

import argparse
import json
import os
import re
import secrets
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from node_child import NodeChild, NodeError
from sessions import BadChunk, Sessions, parse_chunk, permit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

STATIC = {
    "/": (os.path.join(HERE, "page", "index.html"), "text/html; charset=utf-8"),
    "/app.js": (os.path.join(HERE, "page", "app.js"), "text/javascript; charset=utf-8"),
    "/zbupload.js": (os.path.join(ROOT, "clients", "js", "zbupload.js"), "text/javascript; charset=utf-8"),
}
SESSION_PATH = re.compile(r"^/api/sessions/([0-9a-f]{16})/(permits|events)$")
# An offer with every candidate is a few kilobytes.
MAX_BODY = 64 * 1024
KEEPALIVE_S = 15


class Refusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Agent:
    def __init__(self, node, sessions, port, stopping):
        self.node = node
        self.sessions = sessions
        self.stopping = stopping
        # Pages are served under these names only: a page of another site
        # that reaches this port under a name of its own (DNS rebinding)
        # must not obtain permits.
        self.hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}

    def open_session(self, body):
        offer = body.get("offer")
        if (not isinstance(offer, dict) or offer.get("type") != "offer"
                or not isinstance(offer.get("sdp"), str) or not offer["sdp"].strip()):
            raise Refusal(400, 'offer must be {"type": "offer", "sdp": "<the SDP text>"}')
        session_id = secrets.token_hex(8)
        key = secrets.token_bytes(32)
        # Registered first, so that the events of the set-up find it.
        self.sessions.add(session_id, key)
        try:
            status, reply = self.node.call("POST", "/sessions", {
                "session_id": session_id,
                "offer": {"type": "offer", "sdp": offer["sdp"]},
                "permit_key": key.hex(),
            })
        except NodeError as e:
            self.sessions.drop(session_id)
            raise Refusal(502, str(e)) from None
        if status != 200:
            self.sessions.drop(session_id)
            # 400 means the offer did not suit the node; 503 that it has
            # as many sessions as it takes.
            raise Refusal(status if status in (400, 503) else 502,
                          "node refused the session: %s" % reply.get("error"))
        return {"session_id": session_id, "answer": reply["answer"]}

    def permit_for(self, session_id, body):
        session = self.sessions.get(session_id)
        if session is None:
            raise Refusal(404, "no such session")
        if session.closed:
            raise Refusal(410, "session closed")
        try:
            chunk_id, size, sha256 = parse_chunk(body)
        except BadChunk as e:
            raise Refusal(400, str(e)) from None
        return {"permit": permit(session.permit_key, chunk_id, size, sha256)}


class Handler(BaseHTTPRequestHandler):
    server_version = "zbnode-demo-agent"

    def log_message(self, fmt, *args):
        pass  # the terminal belongs to the node's events and log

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
            elif match or self.path in STATIC:
                raise Refusal(405, "use GET")
            else:
                raise Refusal(404, "not found")
        except Refusal as e:
            self._error(e.status, str(e), allow="GET" if e.status == 405 else None)
            return
        self._send(200, json.dumps(reply).encode() + b"\n", "application/json")

    def _host_ok(self):
        if self.headers.get("Host") in self.agent.hosts:
            return True
        self._error(403, "unexpected Host header; open the page at http://%s/" % sorted(self.agent.hosts)[0])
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

    def _stream_events(self, session_id):
        if self.agent.sessions.get(session_id) is None:
            self._error(404, "no such session")
            return
        # EventSource sends the number of the last event it saw when it
        # reconnects; it then gets only what it missed.
        last = self.headers.get("Last-Event-ID", "0")
        seq = int(last) if last.isdigit() else 0
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            while not self.agent.stopping.is_set():
                events = self.agent.sessions.events_after(session_id, seq, KEEPALIVE_S)
                if events is None:
                    return  # forgotten; reconnecting gets 404, which ends EventSource's retries
                out = [": keepalive\n\n"] if not events else []
                for seq, event in events:
                    out.append("id: %d\ndata: %s\n\n" % (seq, json.dumps(event)))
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
    """The node's control secret from path; made there (owner-only) when the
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
    p = argparse.ArgumentParser(description="Runs a zbnode node and serves an upload page for it on 127.0.0.1.")
    p.add_argument("--port", type=int, default=0, help="port of the page (default: any free port)")
    p.add_argument("--storage", default=os.path.join(ROOT, "var", "storage"), help="the node's storage directory")
    p.add_argument("--secret-file", default=os.path.join(ROOT, "var", "secret"),
                   help="file holding the node's control secret, made when missing")
    p.add_argument("--node", default=os.path.join(ROOT, "build", "zbnode"), help="the node executable")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    secret = load_secret(args.secret_file)
    os.makedirs(args.storage, exist_ok=True)

    stopping = threading.Event()
    node_died = []
    print_lock = threading.Lock()
    sessions = Sessions()

    def on_event(event):
        sessions.record(event)
        with print_lock:
            print(json.dumps(event, sort_keys=True, separators=(",", ":")), flush=True)

    def on_exit(status):
        if not stopping.is_set():
            node_died.append(status)
            stopping.set()

    try:
        node = NodeChild(args.node, args.storage, secret, on_event, on_exit)
    except NodeError as e:
        raise SystemExit("agent: %s" % e) from None
    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as e:
        node.close()
        raise SystemExit("agent: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror)) from None
    server.daemon_threads = True
    port = server.server_address[1]
    server.agent = Agent(node, sessions, port, stopping)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def watch_stdin():
        # The raw descriptor: a thread blocked in Python's buffered reader
        # would stop the interpreter from shutting down cleanly.
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass  # no usable standard input counts as its end, as for the node
        stopping.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    with print_lock:
        print("demo page: http://127.0.0.1:%d/  (Ctrl-C or Ctrl-D ends agent and node)" % port, flush=True)

    # Waiting in slices leaves the signal handlers a chance to run.
    while not stopping.wait(1):
        pass
    server.shutdown()
    node.close()
    if node_died:
        raise SystemExit("agent: the node exited on its own with status %d" % node_died[0])


if __name__ == "__main__":
    main(sys.argv[1:])
