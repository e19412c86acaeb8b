"""Node: the node running as a child of the agent.

The node takes its control secret from the environment, announces its
control address with the ready event and runs until its standard input
ends. Node does all three: it starts the node with a secret (a fresh random
one unless given), waits for ready, and ends the node by closing the pipe.
The node gets a session of its own, so that Ctrl-C on the terminal reaches
the agent only and the agent decides when the node ends; the pipe ends the
node as well when the agent dies without closing it.

One reader thread parses the node's standard output (see events.py) and
hands every event, in order, first to the on_event callback and then to
every open EventQueue. Callbacks run on that thread and should be short: a
blocked callback stops the stream. Another thread passes the log (standard
error) line by line to on_log; without on_log the log goes to the agent's
own standard error, for the operator."""

import os
import secrets
import subprocess
import sys
import threading
import traceback

from .control import Control
from .errors import NodeError
from .events import Ready, parse_line
from .stream import EventQueue

READY_TIMEOUT_S = 10
STOP_TIMEOUT_S = 10


class Node:
    def __init__(self, binary, storage, *, secret=None, listen=None, args=(), on_event=None, on_log=None,
                 ready_timeout=READY_TIMEOUT_S):
        """Starts binary on the storage directory (which must exist) and
        returns once it is ready; raises NodeError when it cannot start or
        exits or stays silent for ready_timeout seconds. listen: the control
        address (default: a free port on 127.0.0.1); args: further options."""
        self.secret = secrets.token_hex(32) if secret is None else secret
        self.storage = os.fspath(storage)
        self.ready = None  # the Ready event
        self.addr = None  # the control address, host:port
        self.api = None  # a Control for that address, with the secret
        self._on_event = on_event
        self._lock = threading.Lock()  # guards _queues and _ended
        self._queues = []
        self._ended = False
        self._started = threading.Event()
        command = [os.fspath(binary), "-storage", self.storage]
        if listen:
            command += ["-listen", listen]
        command += list(args)
        try:
            self.proc = subprocess.Popen(command, env=dict(os.environ, ZB_P2P_SECRET=self.secret),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE if on_log else None, start_new_session=True)
        except OSError as e:
            raise NodeError("cannot start %s: %s" % (binary, e.strerror or e)) from e
        self._readers = [threading.Thread(target=self._read_events, daemon=True)]
        if on_log:
            self._readers.append(threading.Thread(target=self._read_log, args=(on_log,), daemon=True))
        for t in self._readers:
            t.start()
        try:
            in_time = self._started.wait(ready_timeout)
        except BaseException:
            self.close()  # interrupted (Ctrl-C): the node must not outlive the failed start
            raise
        if self.ready is None:
            status = self.close()
            if in_time:
                raise NodeError("node exited with status %d before it was ready" % status)
            raise NodeError("node did not report ready within %gs" % ready_timeout)

    def events(self):
        """An EventQueue of every event from now on; it ends when the node's
        output does. Close it when done with it."""
        queue = EventQueue(on_close=self._forget)
        with self._lock:
            if self._ended:
                queue.end()
            else:
                self._queues.append(queue)
        return queue

    def _forget(self, queue):
        with self._lock:
            if queue in self._queues:
                self._queues.remove(queue)

    def _read_events(self):
        for raw in self.proc.stdout:
            event = parse_line(raw.decode("utf-8", "replace"))
            if self.ready is None and isinstance(event, Ready):
                self.addr = event.addr
                self.api = Control(event.addr, self.secret)
                self.ready = event
                self._started.set()
            if self._on_event:
                _call(self._on_event, event)
            with self._lock:
                queues = list(self._queues)
            for q in queues:
                q.put(event)
        with self._lock:
            self._ended = True
            queues, self._queues = self._queues, []
        for q in queues:
            q.end()
        self._started.set()

    def _read_log(self, on_log):
        for raw in self.proc.stderr:
            _call(on_log, raw.decode("utf-8", "replace"))

    def wait(self, timeout=None):
        """Waits for the node to exit; returns its exit status (negative:
        the signal that ended it). Raises subprocess.TimeoutExpired."""
        return self.proc.wait(timeout)

    @property
    def returncode(self):
        """The exit status, or None while the node runs."""
        return self.proc.poll()

    def close(self, timeout=STOP_TIMEOUT_S):
        """Ends the node by closing its standard input and returns its exit
        status; kills it when it has not exited within timeout seconds.
        Every event it wrote has been delivered when this returns."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass  # already gone
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for t in self._readers:
            if t is not threading.current_thread():
                t.join(timeout)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _call(callback, arg):
    """A failing callback is reported and the stream goes on: one bad
    handler must not silence the node for every other reader."""
    try:
        callback(arg)
    except Exception:
        traceback.print_exc(file=sys.stderr)
