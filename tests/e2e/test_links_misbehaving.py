"""Peer links whose other end is aiortc playing a node that breaks the link
protocol, or stays silent, on purpose. Whatever it sends, the real node must
not crash, must not leave a temporary file or a wrong final file, and must
keep serving and pulling on its other links."""

import asyncio
import os
import socket
import time

import pytest

from linkagent import cid, connect, get, has_chunk, permit, put_chunk, read_chunk, sha, tmp_files, wait_link_closed
from linkpeer import BadPuller, BadServer, in_thread
from nodeproc import SYSTEM
from rtcchannel import async_test


run_async = async_test(180)


def request(chunk_id, data):
    return "GET %s %d %s %s" % (chunk_id, len(data), sha(data), permit(chunk_id, len(data), sha(data)))


async def gone(node, link_id, timeout=20):
    """Waits until the node no longer has the link."""
    deadline = time.monotonic() + timeout
    while (await in_thread(node.call, "GET", "/links/" + link_id))[0] != 404:
        assert time.monotonic() < deadline, "link %s still registered" % link_id
        await asyncio.sleep(0.05)


def healthy(node):
    assert node.proc.poll() is None
    assert node.call("GET", "/health")[0] == 200


async def still_pulls(puller, server, chunk_id):
    """The good link "good" between two real nodes still moves a chunk."""
    data = os.urandom(40000)
    put_chunk(server, chunk_id, data)
    assert await in_thread(get, puller, "good", chunk_id, data) == (200, {"ok": True})
    assert read_chunk(puller, chunk_id) == data


# What a bad serving node sends in answer to a request for DATA_CHUNK:
# (what, messages, code of the get, error text).
DATA = os.urandom(20000)
BAD_ANSWERS = [
    ("data before header", [DATA], "CLOSED", "CLOSED: link closed: data without header"),
    ("wrong size in header", ["DATA {id} 20001", DATA], "CLOSED", "CLOSED: link closed: protocol"),
    ("upper-case id", ["DATA {ID} 20000", DATA], "CLOSED", "CLOSED: link closed: protocol"),
    ("too many bytes", ["DATA {id} 20000", DATA[:16384], DATA[16384:] + b"!"], "PROTOCOL", None),
]


@pytest.mark.parametrize("what,messages,code,text", BAD_ANSWERS, ids=[c[0] for c in BAD_ANSWERS])
@run_async
async def test_bad_serving_node(node_factory, what, messages, code, text):
    puller, server = node_factory("puller"), node_factory("server")
    await in_thread(connect, puller, server, "good")
    bad = await BadServer.open(puller, "bad")
    chunk = "abcdef07-0000-4000-8000-00000000000a"  # letters, so that case shows
    pending = in_thread(get, puller, "bad", chunk, DATA)
    fields = await bad.request()
    assert fields == ["GET", chunk, "20000", sha(DATA), permit(chunk, 20000, sha(DATA))]
    for m in messages:
        bad.channel.send(m.format(id=chunk, ID=chunk.upper()) if isinstance(m, str) else m)
    status, body = await pending
    assert status == 200 and body["ok"] is False and body["code"] == code, body
    if text:
        assert body["error"] == text
    await gone(puller, "bad")
    assert not has_chunk(puller, chunk)
    assert tmp_files(puller) == []
    healthy(puller)
    await still_pulls(puller, server, cid(8))
    await bad.close()


@run_async
async def test_silent_server_busy_then_answered(node):
    bad = await BadServer.open(node, "bad")
    chunk = cid(1)
    first = in_thread(get, node, "bad", chunk, DATA)
    await bad.request()
    assert await in_thread(get, node, "bad", chunk.upper(), DATA) == (
        200, {"code": "BUSY", "error": "BUSY: chunk already requested", "ok": False})
    bad.channel.send("DATA %s %d" % (chunk, len(DATA)))
    await bad.channel.send_bytes(DATA)
    assert await first == (200, {"ok": True})
    assert read_chunk(node, chunk) == DATA
    await bad.close()


@run_async
async def test_get_timeout_closes_the_link_and_fails_the_other_get(node):
    bad = await BadServer.open(node, "bad")
    patient = in_thread(get, node, "bad", cid(1), DATA, timeout_s=60)
    await bad.request()
    hasty = in_thread(get, node, "bad", cid(2), DATA, timeout_s=1)
    await bad.request()
    assert await hasty == (200, {"code": "TIMEOUT", "error": "TIMEOUT: no data in time", "ok": False})
    assert await patient == (200, {"code": "CLOSED", "error": "CLOSED: link closed: get timeout", "ok": False})
    await gone(node, "bad")
    wait_link_closed(node, "bad")
    await bad.channel.wait_closed()
    await bad.close()


@run_async
async def test_delete_during_a_transfer(node):
    bad = await BadServer.open(node, "bad")
    chunk = cid(1)
    pending = in_thread(get, node, "bad", chunk, DATA)
    await bad.request()
    bad.channel.send("DATA %s %d" % (chunk, len(DATA)))
    bad.channel.send(DATA[:16384])
    deadline = time.monotonic() + 20
    while not tmp_files(node):
        assert time.monotonic() < deadline, "the chunk never started"
        await asyncio.sleep(0.02)
    assert await in_thread(node.call, "DELETE", "/links/bad") == (200, {"ok": True})
    assert await pending == (200, {"code": "CLOSED", "error": "CLOSED: link closed: closed by agent", "ok": False})
    assert tmp_files(node) == []
    assert not has_chunk(node, chunk)
    await bad.close()


@run_async
async def test_agent_hanging_up_ends_a_waiting_get(node):
    bad = await BadServer.open(node, "bad")
    body = '{"chunk_id": "%s", "size": 5, "sha256": "%s", "permit": "", "timeout_s": 600}' % (cid(1), "0" * 64)
    conn = node.connection()
    await in_thread(conn.request, "POST", "/links/bad/get", body=body, headers={"X-ZB-P2P-Secret": node.secret})
    await bad.request()
    conn.sock.shutdown(socket.SHUT_RDWR)
    conn.close()
    # Like a timeout: the link ends, well before the 600 s asked for.
    await gone(node, "bad")
    await bad.channel.wait_closed()
    await bad.close()


# What a bad pulling node sends on a serve link: (what, messages). The link
# ends without any reply.
BAD_REQUESTS = [
    ("binary message", [b"GET"]),
    ("lower-case verb", ["get {id} 5 " + "0" * 64 + " " + "0" * 64]),
    ("four fields", ["GET {id} 5 " + "0" * 64]),
    ("bad chunk id", ["GET {id}x 5 " + "0" * 64 + " " + "0" * 64]),
]


@pytest.mark.parametrize("what,messages", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
@run_async
async def test_bad_pulling_node(node_factory, what, messages):
    puller, server = node_factory("puller"), node_factory("server")
    await in_thread(connect, puller, server, "good")
    bad = await BadPuller.open(server, "bad")
    for m in messages:
        bad.send(m.format(id=cid(1)) if isinstance(m, str) else m)
    await bad.wait_closed()
    assert bad.messages.empty(), "no reply to a malformed request"
    await gone(server, "bad")
    healthy(server)
    await still_pulls(puller, server, cid(2))
    await bad.close()


@run_async
async def test_queue_overflow(node_factory):
    puller, server = node_factory("puller"), node_factory("server")
    await in_thread(connect, puller, server, "good")
    big = os.urandom(9437184)
    put_chunk(server, cid(1), big)
    bad = await BadPuller.open(server, "bad")
    # The serve task is busy with the first chunk for far longer than the
    # burst takes, so 257 requests wait behind it.
    for _ in range(1 + 257):
        bad.send(request(cid(1), big))
    # Only the node's side is certain: its ABORT is a single datagram, and
    # aiortc, slower to read than the node is to send, may drop it with a full
    # socket buffer, learning of the end only from its consent checks later.
    await gone(server, "bad")
    wait_link_closed(server, "bad")
    healthy(server)
    await still_pulls(puller, server, cid(2))
    await bad.close()


@run_async
async def test_well_behaved_aiortc_puller_gets_its_chunks(node):
    """The real serving node as an independent stack sees it: headers,
    16384-byte messages, refusals in order."""
    data = os.urandom(16385)
    put_chunk(node, cid(1), data)
    peer = await BadPuller.open(node, "p")
    peer.send(request(cid(1).upper(), data))
    peer.send(request(cid(2), data))
    assert await peer.next() == "DATA %s 16385" % cid(1)
    assert await peer.receive_chunk(16385) == data
    assert await peer.next() == "ERR %s MISSING" % cid(2)
    await peer.close()


@run_async
async def test_serve_link_binds_one_channel(node):
    data = os.urandom(100)
    put_chunk(node, cid(1), data)
    peer = await BadPuller.open(node, "p", extra_labels=["zb-peer-v2", "zb-peer-v1"])
    other, second = peer.extra
    await other.wait_closed()
    # Of two channels with the link's label, one is bound and the other closed.
    done, _ = await asyncio.wait([asyncio.ensure_future(c.closed.wait()) for c in (peer, second)],
                                 timeout=30, return_when=asyncio.FIRST_COMPLETED)
    assert len(done) == 1
    bound = second if peer.closed.is_set() else peer
    bound.send(request(cid(1), data))
    assert await bound.next() == "DATA %s 100" % cid(1)
    assert await bound.next() == data
    assert not (peer.closed.is_set() and second.closed.is_set())
    await peer.close()


@run_async
async def test_pullers_that_stop_reading_hold_up_no_other_link(node):
    """Two pullers ask for a 9 MiB chunk each and then take nothing: a third
    link's request is still answered at once, as disk slots are held only
    for reading, never while a puller's backlog stays full."""
    big, small = os.urandom(9437184), b"eleven byte"
    put_chunk(node, cid(1), big)
    put_chunk(node, cid(2), small)
    stalled = []
    for i in range(2):
        peer = await BadPuller.open(node, "stalled%d" % i)
        peer.stop_reading()
        peer.send(request(cid(1), big))
        stalled.append(peer)
    # Long enough for both to fill their backlog and wait for room.
    await asyncio.sleep(3)
    reader = await BadPuller.open(node, "reader")
    reader.send(request(cid(2), small))
    assert await reader.next(timeout=15) == "DATA %s 11" % cid(2)
    assert await reader.next() == small
    for link_id in ("stalled0", "stalled1", "reader"):
        assert (await in_thread(node.call, "GET", "/links/" + link_id))[0] == 200, link_id
    healthy(node)
    for peer in stalled + [reader]:
        await peer.close()


def make_symlink(path, outside):
    os.symlink(outside, path)


def make_fifo(path, outside):
    os.mkfifo(path)


def make_dir(path, outside):
    os.mkdir(path)


def make_dangling(path, outside):
    os.symlink(outside + ".gone", path)


# Names of chunk files that someone made something else than a file of the
# node's: (what, how).
NOT_CHUNK_FILES = [
    ("symbolic link out of the storage directory", make_symlink),
    ("FIFO", make_fifo),
    ("directory", make_dir),
    ("dangling symbolic link", make_dangling),
]


@pytest.mark.skipif(SYSTEM == "windows", reason="wine shows the node a symbolic link as what it names, and has "
                                                "no FIFOs; the Windows checks are in the platform layer")
@run_async
async def test_only_regular_chunk_files_are_served(node):
    data = b"root:x:0:0:"
    outside = os.path.join(os.path.dirname(node.storage), "outside")
    with open(outside, "wb") as f:
        f.write(data)
    for i, (_, make) in enumerate(NOT_CHUNK_FILES):
        make(os.path.join(node.storage, cid(i) + ".bin"), outside)
    put_chunk(node, cid(9), data)
    peer = await BadPuller.open(node, "p")
    for i in range(len(NOT_CHUNK_FILES)):
        peer.send(request(cid(i), data))
    peer.send(request(cid(9), data))
    for i, (what, _) in enumerate(NOT_CHUNK_FILES):
        assert await peer.next(timeout=10) == "ERR %s MISSING" % cid(i), what
        node.wait_log("link p: chunk %s is not served: " % cid(i))
    assert await peer.next() == "DATA %s %d" % (cid(9), len(data))
    assert await peer.next() == data
    # Each refusal's event is written after its reply went out.
    want = [(cid(i), "MISSING") for i in range(len(NOT_CHUNK_FILES))]
    node.wait_seen(lambda seen: [(e["chunk_id"], e["code"]) for e in seen if e["event"] == "serve_refused"] == want)
    await peer.close()
