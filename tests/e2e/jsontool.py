"""A test tool driven over JSON lines: commands in on its standard input,
replies and events out on its standard output, one JSON object a line. The
lines are kept in arrival order, each stamped with its arrival time ("at");
each wait takes the first line that matches and leaves the others."""

import asyncio
import json


class JsonLinesProcess:
    def __init__(self, program, patience):
        self.program = program
        self.patience = patience
        self.lines = []  # not yet taken by a wait
        self.seen = []  # every line, for the record

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.program, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 20)
        self.changed = asyncio.Condition()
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
                parsed["at"] = asyncio.get_running_loop().time()
                self.lines.append(parsed)
                self.seen.append(parsed)
                self.changed.notify_all()

    async def wait_line(self, match, timeout=None):
        timeout = self.patience if timeout is None else timeout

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
            raise AssertionError("%s: nothing matching within %ss; seen %r" % (self.program, timeout, self.seen)) from None

    async def event(self, name, timeout=None, **fields):
        return await self.wait_line(
            lambda l: l.get("event") == name and all(l.get(k) == v for k, v in fields.items()), timeout)

    async def send(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        await self.proc.stdin.drain()

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
            await asyncio.wait_for(self.proc.wait(), self.patience)
        self.reader.cancel()
