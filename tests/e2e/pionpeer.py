"""The pion uploader (tests/tools/pion_uploader, built beside the node) as
the tests drive it: commands in, replies and events out, one JSON object a
line. Its events are kept in arrival order; each wait takes the first that
matches and leaves the others."""

import os

from jsontool import JsonLinesProcess
from nodeproc import ROOT

TOOL = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "tools", "pion_uploader")
PATIENCE = 30


class PionUploader(JsonLinesProcess):
    def __init__(self):
        super().__init__(TOOL, PATIENCE)
        self.next_id = 0

    async def message(self, channel, timeout=PATIENCE):
        """The next text message the node sent on channel."""
        return (await self.event("message", timeout, channel=channel))["text"]

    async def request(self, op, **args):
        """Runs a command; returns its reply, "error" included if it failed."""
        self.next_id += 1
        i = self.next_id
        await self.send(dict(op=op, id=i, **args))
        return await self.wait_line(lambda l: l.get("reply") == op and l.get("id") == i, 120)

    async def call(self, op, **args):
        reply = await self.request(op, **args)
        assert "error" not in reply, "pion uploader: %s: %s" % (op, reply["error"])
        return reply

    def states(self):
        return [l["state"] for l in self.seen if l.get("event") == "state"]
