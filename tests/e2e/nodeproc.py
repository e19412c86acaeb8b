"""Runs the real node binary for end-to-end tests: start-up, the event
stream, the diagnostic log and control-API requests."""

import http.client
import json
import os
import queue
import secrets
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "zbnode")


def run_node(args, env_secret=None, stdin=subprocess.DEVNULL, timeout=10):
    """Runs the binary to completion; returns (status, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("ZB_P2P_SECRET", None)
    if env_secret is not None:
        env["ZB_P2P_SECRET"] = env_secret
    p = subprocess.run([BINARY] + args, env=env, stdin=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Node:
    """A running node. Events are collected from standard output, log lines
    from standard error, each on a reader thread."""

    def __init__(self, storage, secret=None, extra_args=(), listen=None):
        self.storage = str(storage)
        self.secret = secret or secrets.token_hex(16)
        env = dict(os.environ, ZB_P2P_SECRET=self.secret)
        args = [BINARY, "-storage", self.storage] + list(extra_args)
        if listen:
            args += ["-listen", listen]
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.all_events = []
        self.stdout_lines = []
        self.log_lines = []
        self._log_lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._readers:
            t.start()
        ready = self.wait_event(lambda e: e["event"] == "ready", timeout=10)
        self.ready = ready
        self.addr = ready["addr"]

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self.stdout_lines.append(line)
            try:
                ev = json.loads(line)
            except ValueError:
                continue  # the WebRTC stack's own diagnostics may appear here
            self.all_events.append(ev)
            self.events.put(ev)

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._log_lock:
                self.log_lines.append(raw.decode("utf-8", "replace"))

    def logs(self):
        with self._log_lock:
            return list(self.log_lines)

    def wait_event(self, pred, timeout=10):
        """The next event matching pred; events before it are consumed."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching event within %ss; seen %r" % (timeout, self.all_events))
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if pred(ev):
                return ev

    def wait_seen(self, pred, timeout=10):
        """Waits until pred holds for the list of every event so far and
        returns that list. Events the node wrote before a reply may still be
        in the pipe when the reply arrives."""
        deadline = time.monotonic() + timeout
        while True:
            seen = list(self.all_events)
            if pred(seen):
                return seen
            if time.monotonic() >= deadline:
                raise AssertionError("condition on events not met within %ss; seen %r" % (timeout, seen))
            time.sleep(0.02)

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.logs():
                if text in line:
                    return line
            time.sleep(0.02)
        raise AssertionError("no log line with %r; have %r" % (text, self.logs()))

    def connection(self, timeout=30):
        host, port = self.addr.rsplit(":", 1)
        return http.client.HTTPConnection(host.strip("[]"), int(port), timeout=timeout)

    def request(self, method, path, body=None, secret=True, headers=None, timeout=30):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        h = dict(headers or {})
        if secret:
            # Header values go out as UTF-8 bytes, exactly as the agent would send them.
            h["X-ZB-P2P-Secret"] = (self.secret if secret is True else secret).encode()
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()

    def call(self, method, path, body=None, **kw):
        """A request whose reply is JSON: returns (status, decoded body)."""
        status, headers, data = self.request(method, path, body, **kw)
        return status, json.loads(data)

    def stop(self):
        """Closes standard input, the agent's way of ending the node."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise
        # Everything the node wrote before it ended is then in the lists.
        for t in self._readers:
            t.join(timeout=10)
        return self.proc.returncode
