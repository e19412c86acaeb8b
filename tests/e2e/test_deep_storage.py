"""A storage directory deeper than Windows' MAX_PATH (260 characters): the
node starts on it, sweeps a stale temporary file, stores an upload, and
pulls and serves over a link, with every path of its files past the limit.
Under wine the Windows node takes the same path in its drive Z: form."""

import os

from linkagent import cid, connect, get, put_chunk, read_chunk, tmp_files
from nodeproc import Node
from rtcchannel import async_test
from uploader import upload

STALE = "00000099-0000-4000-8000-000000000000.bin.p2p.0123456789ab.tmp"


def deep_storage(base, name):
    """A new directory of at least 250 characters under base."""
    path = os.path.join(str(base), name)
    while len(path) < 250:
        path = os.path.join(path, "d" * 40)
    os.makedirs(path)
    return path


@async_test(120)
async def test_upload_serve_and_sweep_beyond_max_path(tmp_path, link_systems):
    puller_dir, server_dir = deep_storage(tmp_path, "puller"), deep_storage(tmp_path, "server")
    with open(os.path.join(puller_dir, STALE), "wb") as f:
        f.write(b"left by a crash")
    puller = Node(puller_dir, system=link_systems[0])
    server = None
    try:
        server = Node(server_dir, system=link_systems[1])
        assert os.listdir(puller_dir) == []
        assert any("removed 1 temp files" in line for line in puller.log_lines)

        uploaded = os.urandom(300000)
        assert await upload(puller, "deep", {cid(1): uploaded}) == ["OK " + cid(1)]
        assert read_chunk(puller, cid(1)) == uploaded

        served = os.urandom(9437184)
        put_chunk(server, cid(2), served)
        connect(puller, server, "L")
        assert get(puller, "L", cid(2), served) == (200, {"ok": True})
        assert read_chunk(puller, cid(2)) == served
        assert tmp_files(puller) == []
    finally:
        puller.stop()
        if server is not None:
            server.stop()
