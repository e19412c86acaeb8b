"""One aiortc data channel as the tests use it: messages queued as they
arrive, open and close as events, bytes sent in pieces with a bounded
backlog."""

import asyncio
import functools

PATIENCE = 30


def async_test(limit):
    """Makes a test of an async function: runs it to its end in a fresh
    event loop and fails it after `limit` seconds."""
    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            return asyncio.run(asyncio.wait_for(fn(*args, **kwargs), limit))
        return wrapper
    return decorate


class Channel:
    def __init__(self, dc):
        self.dc = dc
        self.messages = asyncio.Queue()
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        dc.on("open", self.opened.set)
        dc.on("close", self.closed.set)
        dc.on("message", self.messages.put_nowait)
        if dc.readyState == "open":
            self.opened.set()

    async def open(self, timeout=PATIENCE):
        await asyncio.wait_for(self.opened.wait(), timeout)

    def send(self, message):
        self.dc.send(message)

    async def send_bytes(self, data, piece=16384):
        for i in range(0, len(data), piece):
            # Keep the backlog small so a big chunk does not pile up in memory.
            while self.dc.bufferedAmount > 1 << 20:
                await asyncio.sleep(0.005)
            self.dc.send(data[i:i + piece])

    async def next(self, timeout=PATIENCE):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def no_reply(self, wait=0.5):
        try:
            m = await asyncio.wait_for(self.messages.get(), wait)
        except asyncio.TimeoutError:
            return True
        raise AssertionError("unexpected message %r" % m)

    async def wait_closed(self, timeout=PATIENCE):
        await asyncio.wait_for(self.closed.wait(), timeout)
