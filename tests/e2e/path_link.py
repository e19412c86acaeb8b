"""One node-to-node transfer over whatever path the namespace has
(scripts/netns-run --path): two nodes, one peer link, the serving node's
storage seeded with chunks of random bytes adding up to the asked size (of
at most 9 MiB each), all asked for at once (the serving node answers them
in order, so it always has the next one queued), each compared byte for
byte with the original. Prints one JSON line: {bytes, ms, mbps, chunks,
exact} or {error}; exits 1 unless every chunk arrived exactly.

Usage: python3 tests/e2e/path_link.py <bytes> [patience seconds per chunk]"""

import concurrent.futures
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "clients", "python"))

from linkagent import cid, connect, get, put_chunk, read_chunk  # noqa: E402
from nodeproc import Node  # noqa: E402

MAX_CHUNK = 9437184


def transfer(total, patience):
    with tempfile.TemporaryDirectory(prefix="zb-path-link-") as tmp:
        dirs = [os.path.join(tmp, name) for name in ("puller", "server")]
        for d in dirs:
            os.mkdir(d)
        puller, server = Node(dirs[0]), Node(dirs[1])
        try:
            connect(puller, server, "L")
            chunks = []
            for i in range((total + MAX_CHUNK - 1) // MAX_CHUNK):
                data = os.urandom(min(MAX_CHUNK, total - i * MAX_CHUNK))
                put_chunk(server, cid(i + 1), data)
                chunks.append((cid(i + 1), data))
            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(len(chunks)) as pool:
                replies = list(pool.map(lambda c: get(puller, "L", c[0], c[1], timeout_s=patience), chunks))
            for (chunk_id, _), (status, body) in zip(chunks, replies):
                if status != 200:
                    return {"error": "get %s: %d %r" % (chunk_id, status, body)}
            seconds = time.monotonic() - started
            exact = all(read_chunk(puller, c) == data for c, data in chunks)
            return {"bytes": total, "ms": round(seconds * 1000), "mbps": total / 1e6 / seconds,
                    "chunks": len(chunks), "exact": exact}
        finally:
            puller.stop()
            server.stop()


def main():
    total = int(sys.argv[1])
    patience = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    try:
        result = transfer(total, patience)
    except Exception as e:  # reported as the line the caller reads
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(result))
    sys.exit(0 if result.get("exact") else 1)


if __name__ == "__main__":
    main()
