"""The pion uploader (tests/tools/pion_uploader, built beside the node) as
the tests drive it: commands in, replies and events out, one JSON object a
line. Its events are kept in arrival order; each wait takes the first that
matches and leaves the others."""

import asyncio
import json
import os

from nodeproc import ROOT

TOOL = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "tools", "pion_uploader")
PATIENCE = 30


class PionUploader:
    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            TOOL, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 20)
        self.lines = []
        self.seen = []  # every line, for the record
        self.changed = asyncio.Condition()
        self.next_id = 0
        self.reader = asyncio.ensure_future(self._read())
        await self.event("ready")
        return self

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            async with self.changed:
                parsed = json.loads(line)
                self.lines.append(parsed)
                self.seen.append(parsed)
                self.changed.notify_all()

    async def wait_line(self, match, timeout=PATIENCE):
        async def found():
            async with self.changed:
                while True:
                    for i, line in enumerate(self.lines):
                        if match(line):
                            return self.lines.pop(i)
                    await self.changed.wait()
        try:
            return await asyncio.wait_for(found(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError("pion uploader: nothing matching within %ss; seen %r" % (timeout, self.seen)) from None

    async def event(self, name, timeout=PATIENCE, **fields):
        return await self.wait_line(
            lambda l: l.get("event") == name and all(l.get(k) == v for k, v in fields.items()), timeout)

    async def message(self, channel, timeout=PATIENCE):
        """The next text message the node sent on channel."""
        return (await self.event("message", timeout, channel=channel))["text"]

    async def request(self, op, **args):
        """Runs a command; returns its reply, "error" included if it failed."""
        self.next_id += 1
        i = self.next_id
        self.proc.stdin.write((json.dumps(dict(op=op, id=i, **args)) + "\n").encode())
        await self.proc.stdin.drain()
        return await self.wait_line(lambda l: l.get("reply") == op and l.get("id") == i, 120)

    async def call(self, op, **args):
        reply = await self.request(op, **args)
        assert "error" not in reply, "pion uploader: %s: %s" % (op, reply["error"])
        return reply

    def states(self):
        return [l["state"] for l in self.seen if l.get("event") == "state"]

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
            await asyncio.wait_for(self.proc.wait(), PATIENCE)
        self.reader.cancel()
