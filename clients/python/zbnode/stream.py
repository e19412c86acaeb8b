"""EventQueue: one reader's view of a node's events, in arrival order.

Node.events() makes one that holds every event from that moment on, so an
agent that subscribes before it sends a request cannot miss the event the
request causes:

    with node.events() as events:
        node.api.pull_chunk(...)
        events.wait_for(Pulled, chunk_id=chunk_id, timeout=10)

Any thread may put; one thread at a time should read. Events pile up until
they are read: close a queue that is no longer read."""

import collections
import threading
import time

from .errors import StreamEnded


class EventQueue:
    def __init__(self, on_close=None):
        self._cond = threading.Condition()
        self._items = collections.deque()
        self._ended = False
        self._on_close = on_close

    def put(self, event):
        with self._cond:
            self._items.append(event)
            self._cond.notify_all()

    def end(self):
        """No event follows (the node's output ended): readers get what is
        queued, then StreamEnded or the end of iteration."""
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def get(self, timeout=None):
        """The next event. Raises TimeoutError when none came within timeout
        seconds (None waits for ever) and StreamEnded after the last."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while not self._items:
                if self._ended:
                    raise StreamEnded("the node's event stream ended")
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise TimeoutError("no event within %gs" % timeout)
                self._cond.wait(left)
            return self._items.popleft()

    def wait_for(self, match, timeout=10, **values):
        """The next event that matches; the events before it are used up.

        match is an Event class or a function of an event returning true for
        the one wanted; values are fields the event must have, compared for
        equality: wait_for(Stored, chunk_id=cid). Raises TimeoutError when no
        such event came within timeout seconds, StreamEnded when the stream
        ended first."""
        test = (lambda e: isinstance(e, match)) if isinstance(match, type) else match
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.get(max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                raise TimeoutError("no matching event within %gs" % timeout) from None
            if test(event) and all(getattr(event, k, _MISSING) == v for k, v in values.items()):
                return event

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return self.get()
        except StreamEnded:
            raise StopIteration from None

    def close(self):
        """Stops the queue from receiving further events."""
        if self._on_close:
            self._on_close(self)
            self._on_close = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_MISSING = object()
