"""Runs the real node binary for end-to-end tests: start-up, the event
stream, the diagnostic log and control-API requests. Starting the node and
reading its output is the agent library's (clients/python); this keeps what
the tests look at: every line, every event as the node wrote it, the log.

One switch runs the suites against the Windows build: with ZB_WINDOWS_NODE
naming zbnode.exe, every node a test starts is that program under wine
(scripts/wine-node), unless the test asks for a system by name, as the
links between a Windows and a Linux node do. Paths on the node's command
line then go through node_path."""

import json
import os
import subprocess
import threading
import time

import zbnode

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINUX_BINARY = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "zbnode")
WINDOWS_EXE = os.environ.get("ZB_WINDOWS_NODE")
WINDOWS = bool(WINDOWS_EXE)
SYSTEM = "windows" if WINDOWS else "linux"  # of the nodes tests start without naming one
# Wine takes a few seconds to start a program on a busy machine.
READY_TIMEOUT = {"linux": 10, "windows": 30}


def binary(system=None):
    """What to run for a node of system ("linux" or "windows")."""
    return os.path.join(ROOT, "scripts", "wine-node") if (system or SYSTEM) == "windows" else LINUX_BINARY


def node_path(path, system=None):
    """A path of this machine as the node takes it on its command line:
    unchanged for the Linux node, for the Windows node on wine's drive Z:,
    which is the root directory."""
    if (system or SYSTEM) != "windows":
        return str(path)
    return "Z:" + os.path.abspath(str(path)).replace("/", "\\")


def quoted(text):
    """text as the node's %q writes it when it holds no quote or control
    character: in double quotes, a Windows path's backslashes doubled."""
    return '"%s"' % text.replace("\\", "\\\\")


BINARY = binary()
# The program path the node names in its usage listing: argv[0] for the
# Linux node; wine hands the Windows node the .exe's full Windows path.
PROGRAM = node_path(os.path.abspath(WINDOWS_EXE)) if WINDOWS else BINARY


def run_node(args, env_secret=None, stdin=subprocess.DEVNULL, timeout=10):
    """Runs the binary to completion; returns (status, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("ZB_P2P_SECRET", None)
    if env_secret is not None:
        env["ZB_P2P_SECRET"] = env_secret
    p = subprocess.run([BINARY] + args, env=env, stdin=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Node:
    """A running node. all_events holds every event as a dict, stdout_lines
    every line of standard output, log_lines every line of the log."""

    def __init__(self, storage, secret=None, extra_args=(), listen=None, system=None):
        self.system = system or SYSTEM
        self.storage = str(storage)
        self.all_events = []
        self.stdout_lines = []
        self.log_lines = []
        self._log_lock = threading.Lock()
        self._unread = zbnode.EventQueue()
        self._child = zbnode.Node(binary(self.system), node_path(self.storage, self.system), secret=secret,
                                  listen=listen, args=extra_args, on_event=self._on_event, on_log=self._on_log,
                                  ready_timeout=READY_TIMEOUT[self.system])
        self.proc = self._child.proc
        self.secret = self._child.secret
        self.addr = self._child.addr
        self.api = self._child.api
        self.ready = self.wait_event(lambda e: e["event"] == "ready")

    def _on_event(self, event):
        self.stdout_lines.append(event.line)
        if not isinstance(event, zbnode.TextLine):
            self.all_events.append(event.fields)
            self._unread.put(event)

    def _on_log(self, line):
        with self._log_lock:
            self.log_lines.append(line)

    def logs(self):
        with self._log_lock:
            return list(self.log_lines)

    def wait_event(self, pred, timeout=10):
        """The next event (a dict) matching pred; events before it are consumed."""
        try:
            return self._unread.wait_for(lambda e: pred(e.fields), timeout).fields
        except TimeoutError:
            raise AssertionError("no matching event within %ss; seen %r" % (timeout, self.all_events)) from None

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
        return self.api.connect(timeout)

    def request(self, method, path, body=None, secret=True, headers=None, timeout=30):
        """Returns (status, headers dict with lower-case names, body bytes).
        secret: True for the node's, False for none, or the text to send."""
        client = self.api if secret is True else zbnode.Control(self.addr, secret or None)
        return client.request(method, path, body, headers=headers, timeout=timeout)

    def call(self, method, path, body=None, **kw):
        """A request whose reply is JSON: returns (status, decoded body),
        refusals included."""
        status, headers, data = self.request(method, path, body, **kw)
        return status, json.loads(data)

    def stop(self):
        """Closes standard input, the agent's way of ending the node, and
        returns the exit status once every line it wrote has been read."""
        return self._child.close()
