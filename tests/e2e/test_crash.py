"""Crash recovery: the node is killed (SIGKILL) while four uploads and two
pulls are in flight, then started again on the same storage directory. A
final chunk file is only ever complete and right, every temporary file is
swept at the restart and counted in its log line, and the restarted node
uploads, pulls and serves."""

import asyncio
import http.client
import os
import re
import signal

from linkagent import cid, connect, get, put_chunk, read_chunk, sha
from linkpeer import BadServer, in_thread
from rtcchannel import async_test
from uploader import UPLOAD_KEY, UPLOAD_LABEL, open_session, put_command, upload

SIZE = 9437184
HALF = SIZE // 2
TEMP_NAME = re.compile(r"^([0-9a-f-]{36})\.bin\.p2p\.[0-9a-f]{12}\.tmp$")


run_async = async_test(240)


def temp_sizes(storage):
    """Bytes in each temporary file, by chunk id."""
    out = {}
    for name in os.listdir(storage):
        m = TEMP_NAME.match(name)
        if m:
            out[m.group(1)] = os.path.getsize(os.path.join(storage, name))
    return out


def finals(storage):
    return sorted(n[:-4] for n in os.listdir(storage) if n.endswith(".bin"))


def temps(storage):
    return [n for n in os.listdir(storage) if n.endswith(".tmp")]


async def until(pred, what, timeout=60):
    deadline = asyncio.get_running_loop().time() + timeout
    while not pred():
        assert asyncio.get_running_loop().time() < deadline, what
        await asyncio.sleep(0.02)


def get_or_error(*args, **kw):
    """A get whose node may be killed under it: the reply, or the error."""
    try:
        return get(*args, **kw)
    except (OSError, http.client.HTTPException) as e:
        return e


@run_async
async def test_killed_with_transfers_in_flight(node_factory):
    victim, source = node_factory("victim"), node_factory("source")
    storage = victim.storage

    # Finished before the crash: one upload and one pull.
    expected = {cid(1): os.urandom(100000), cid(2): os.urandom(200000)}
    assert await upload(victim, "before", {cid(1): expected[cid(1)]}) == ["OK " + cid(1)]
    put_chunk(source, cid(2), expected[cid(2)])
    await in_thread(connect, victim, source, "L")
    assert await in_thread(get, victim, "L", cid(2), expected[cid(2)]) == (200, {"ok": True})

    # Four uploads and two pulls, each half way through its chunk.
    uploads = {cid(10 + i): os.urandom(SIZE) for i in range(4)}
    pulls = {cid(20 + i): os.urandom(SIZE) for i in range(2)}
    expected.update(uploads)
    expected.update(pulls)
    up, status, _ = await open_session(victim, {"permit_key": UPLOAD_KEY.hex()}, labels=(UPLOAD_LABEL,) * 4,
                                       session_id="during")
    assert status == 200
    for ch, (chunk_id, data) in zip(up.channels, uploads.items()):
        await ch.open()
        ch.send(put_command(chunk_id, data))
        await ch.send_bytes(data[:HALF])
    # A link carries one chunk at a time: a serving peer of its own per pull.
    bads, gets = [], []
    for i, (chunk_id, data) in enumerate(pulls.items()):
        bad = await BadServer.open(victim, "bad%d" % i)
        bads.append(bad)
        gets.append(in_thread(get_or_error, victim, "bad%d" % i, chunk_id, data, timeout_s=120))
        fields = await bad.request()
        assert fields[1] == chunk_id
        bad.channel.send("DATA %s %d" % (chunk_id, SIZE))
        await bad.channel.send_bytes(data[:HALF])
    await until(lambda: temp_sizes(storage) == {c: HALF for c in list(uploads) + list(pulls)},
                "six half-received chunks")

    # Two uploads and one pull go on; the node dies once their bytes flow.
    resumed = list(uploads)[:2] + list(pulls)[:1]
    senders = [asyncio.ensure_future(ch.send_bytes(uploads[c][HALF:])) for ch, c in zip(up.channels, resumed[:2])]
    senders.append(asyncio.ensure_future(bads[0].channel.send_bytes(pulls[resumed[2]][HALF:])))
    await until(lambda: any(temp_sizes(storage).get(c, SIZE) > HALF for c in resumed), "the resumed bytes arriving")
    victim.proc.send_signal(signal.SIGKILL)
    victim.proc.wait(timeout=10)
    for s in senders:
        s.cancel()
    resumed_get, paused_get = await asyncio.gather(*gets)
    assert isinstance(paused_get, Exception), paused_get
    assert isinstance(resumed_get, Exception) or resumed_get == (200, {"ok": True}), resumed_get

    # What the crash left: only complete and right finals, and temporaries.
    for chunk_id in finals(storage):
        with open(os.path.join(storage, chunk_id + ".bin"), "rb") as f:
            got = f.read()
        assert len(got) == len(expected[chunk_id]) and sha(got) == sha(expected[chunk_id]), chunk_id
    assert set(finals(storage)) >= {cid(1), cid(2)}
    left = temps(storage)
    assert all(TEMP_NAME.match(n) for n in left), left
    assert len(left) >= 3, "the paused uploads and the paused pull cannot have finished"
    await up.close()
    for bad in bads:
        await bad.close()

    # The restart sweeps and counts every temporary file.
    kept = {c: expected[c] for c in finals(storage)}
    again = node_factory("victim")
    again.wait_log("removed %d temp files from a previous run" % len(left))
    assert temps(storage) == []
    assert again.call("GET", "/health") == (200, {"sessions": 0, "version": "0.3.0"})
    for chunk_id, data in kept.items():
        assert read_chunk(again, chunk_id) == data

    # It uploads, pulls and serves.
    interrupted_upload, interrupted_pull = list(uploads)[3], list(pulls)[1]
    assert await upload(again, "after", {interrupted_upload: uploads[interrupted_upload]}) == [
        "OK " + interrupted_upload]
    assert read_chunk(again, interrupted_upload) == uploads[interrupted_upload]
    put_chunk(source, interrupted_pull, pulls[interrupted_pull])
    await in_thread(connect, again, source, "L2")
    assert await in_thread(get, again, "L2", interrupted_pull, pulls[interrupted_pull]) == (200, {"ok": True})
    assert read_chunk(again, interrupted_pull) == pulls[interrupted_pull]
    other = node_factory("other")
    await in_thread(connect, other, again, "S")
    assert await in_thread(get, other, "S", cid(1), expected[cid(1)]) == (200, {"ok": True})
    assert read_chunk(other, cid(1)) == expected[cid(1)]
    assert temps(storage) == []
