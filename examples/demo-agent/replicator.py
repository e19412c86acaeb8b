"""Copies every chunk that node a stores to node b.

Node b pulls over one peer link that node a serves; the agent made the link
and holds its permit key, so each pull carries a permit made here, which a
checks before it sends the chunk. The link is made when the first chunk
needs it and made anew when it has ended (the nodes close a link after
300 s without use, or when its connection fails). Chunks are pulled one
after the other by one thread; while a pull runs, a second thread watches
the temporary file that b writes and reports how far it has come, as the
node itself reports only the end.

Reports go to report(message) as dicts: "replicating" when a pull starts,
"pulling" with the bytes so far, "replication_failed" with the node's code
and text. Success is b's own "pulled" event."""

import glob
import http.client
import itertools
import os
import queue
import threading

import zbnode

PULL_TIMEOUT_S = 60
WATCH_EVERY_S = 0.25
# Codes with which a pull fails because its link ended, not its chunk.
LINK_GONE = ("CLOSED", "TIMEOUT")


class Replicator:
    def __init__(self, target_storage, report):
        self._target_storage = target_storage
        self._report = report
        self._jobs = queue.Queue()
        self._stopping = threading.Event()
        self._link_ids = ("a-to-b-%d" % n for n in itertools.count(1))
        self._link = None  # (link id, permit key), used by the worker thread only
        self._thread = None

    def start(self, source, target):
        """Starts copying from node source to node target (zbnode.Node)."""
        self._source, self._target = source, target
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def submit(self, chunk_id, size, sha256):
        self._jobs.put((chunk_id, size, sha256))

    def stop(self):
        """Takes no further chunk. A pull under way ends when its node does,
        which join() then waits for."""
        self._stopping.set()
        self._jobs.put(None)

    def join(self, timeout):
        if self._thread:
            self._thread.join(timeout)

    def _run(self):
        while True:
            job = self._jobs.get()
            if job is None or self._stopping.is_set():
                return
            self._replicate(*job)

    def _replicate(self, chunk_id, size, sha256):
        # A link that ended since the last pull is noticed by the pull
        # itself; then one more try, on a new link.
        for _ in range(2):
            failure = self._pull(chunk_id, size, sha256)
            if failure is None or self._stopping.is_set():
                return
            self._drop_link()
            if failure[0] not in LINK_GONE:
                break
        code, error = failure
        self._report({"event": "replication_failed", "chunk_id": chunk_id, "code": code, "error": error})

    def _pull(self, chunk_id, size, sha256):
        """None when b has the chunk, else (code, text) of the failure."""
        try:
            link_id, key = self._open_link()
            self._report({"event": "replicating", "chunk_id": chunk_id, "link_id": link_id, "size": size})
            with TempFileWatch(self._target_storage, chunk_id, size, self._report):
                self._target.api.pull_chunk(link_id, chunk_id, size, sha256, zbnode.permit(key, chunk_id, size, sha256),
                                            timeout_s=PULL_TIMEOUT_S)
            return None
        except zbnode.ApiError as e:
            return e.code or "REFUSED", str(e)
        except (OSError, http.client.HTTPException) as e:
            return "UNREACHABLE", "node unreachable: %s" % e

    def _open_link(self):
        if self._link is None:
            link_id, key = next(self._link_ids), zbnode.new_key()
            offer = self._target.api.open_pull_link(link_id)["offer"]
            self._link = (link_id, key)  # from here on, a failure ends it on both nodes
            answer = self._source.api.open_serve_link(link_id, offer, key)["answer"]
            self._target.api.answer_link(link_id, answer)
        return self._link

    def _drop_link(self):
        if self._link is None:
            return
        link_id, self._link = self._link[0], None
        for node in (self._target, self._source):
            try:
                node.api.close_link(link_id)
            except (zbnode.ApiError, OSError, http.client.HTTPException):
                pass  # the node may be gone; its links went with it


class TempFileWatch:
    """Reports the size of the temporary file a node writes a chunk into,
    every WATCH_EVERY_S while the context lasts, whenever it has grown."""

    def __init__(self, storage, chunk_id, size, report):
        self._pattern = os.path.join(glob.escape(storage), chunk_id + ".bin.p2p.*.tmp")
        self._chunk_id, self._size, self._report = chunk_id, size, report
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        reported = 0
        while not self._done.wait(WATCH_EVERY_S):
            got = 0
            for path in glob.glob(self._pattern):
                try:
                    got = max(got, os.path.getsize(path))
                except OSError:
                    pass  # committed or removed meanwhile
            if got > reported:
                reported = got
                self._report({"event": "pulling", "chunk_id": self._chunk_id, "bytes": got, "size": self._size})

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
