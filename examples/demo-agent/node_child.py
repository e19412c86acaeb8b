"""The node as a child process: start-up, its event stream and its
control API."""

import http.client
import json
import os
import subprocess
import threading

READY_TIMEOUT_S = 10
# POST /sessions answers after the node's candidate gathering, up to 3 s.
CALL_TIMEOUT_S = 30


class NodeError(Exception):
    pass


class NodeChild:
    """Runs the node with the control secret in its environment. Each event
    line goes to on_event from a reader thread; the node's log (standard
    error) is left on the agent's own standard error, for the operator."""

    def __init__(self, binary, storage, secret, on_event, on_exit):
        self._on_event = on_event
        self._on_exit = on_exit
        self._ready = threading.Event()
        self.addr = None
        env = dict(os.environ, ZB_P2P_SECRET=secret)
        self._secret = secret
        try:
            # A process group of its own: Ctrl-C on the terminal is for the
            # agent, which then ends the node by closing its standard input.
            self.proc = subprocess.Popen([binary, "-storage", storage], env=env, start_new_session=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        except OSError as e:
            raise NodeError("cannot start %s: %s" % (binary, e.strerror)) from None
        threading.Thread(target=self._read_events, daemon=True).start()
        if not self._ready.wait(READY_TIMEOUT_S) or self.addr is None:
            status = self.proc.poll()
            self.close()
            if status is None:
                raise NodeError("node did not report ready within %d s" % READY_TIMEOUT_S)
            raise NodeError("node exited with status %d before it was ready" % status)

    def _read_events(self):
        for raw in self.proc.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                continue  # the WebRTC stack's own diagnostics share this stream
            if not isinstance(event, dict):
                continue
            if event.get("event") == "ready" and self.addr is None:
                self.addr = event["addr"]
                self._ready.set()
            self._on_event(event)
        # Standard output ends when the node does.
        self._ready.set()
        self._on_exit(self.proc.wait())

    def call(self, method, path, body=None):
        """A control-API request; returns (status, decoded JSON reply)."""
        host, port = self.addr.rsplit(":", 1)
        conn = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=CALL_TIMEOUT_S)
        headers = {"X-ZB-P2P-Secret": self._secret}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise NodeError("control API %s %s: %s" % (method, path, e)) from None
        finally:
            conn.close()

    def close(self):
        """Ends the node the way it expects: by closing its standard input."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
