"""One node-to-node transfer over whatever path the namespace has
(scripts/netns-run --path): two nodes, one peer link, the serving node's
storage seeded with chunks of random bytes adding up to the asked size (of
at most 9 MiB each), all asked for at once (the serving node answers them
in order, so it always has the next one queued), each compared byte for
byte with the original. The clock starts once the link has carried one
small chunk: it times the transfer, not the handshakes before it, as a
browser upload's clock does. With rounds, the same link pulls that many
sets of chunks one after the other: the first times a fresh connection's
start, the later ones a link already in use. Prints one JSON line: {bytes,
mbps (the last round's), rounds_mbps, chunks, exact} or {error}; exits 1
unless every chunk arrived exactly.

Usage: python3 tests/e2e/path_link.py <bytes> [patience seconds per chunk] [rounds]"""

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


def seed(server, total, first_id):
    """Chunks of random bytes on the serving node adding up to total."""
    chunks = []
    for i in range((total + MAX_CHUNK - 1) // MAX_CHUNK):
        data = os.urandom(min(MAX_CHUNK, total - i * MAX_CHUNK))
        put_chunk(server, cid(first_id + i), data)
        chunks.append((cid(first_id + i), data))
    return chunks


def pull(puller, chunks, patience):
    """Seconds to pull every chunk at once, or an error text."""
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(chunks)) as pool:
        replies = list(pool.map(lambda c: get(puller, "L", c[0], c[1], timeout_s=patience), chunks))
    for (chunk_id, _), (status, body) in zip(chunks, replies):
        if status != 200:
            return "get %s: %d %r" % (chunk_id, status, body)
    return time.monotonic() - started


def transfer(total, patience, rounds):
    with tempfile.TemporaryDirectory(prefix="zb-path-link-") as tmp:
        dirs = [os.path.join(tmp, name) for name in ("puller", "server")]
        for d in dirs:
            os.mkdir(d)
        puller, server = Node(dirs[0]), Node(dirs[1])
        try:
            connect(puller, server, "L")
            probe = seed(server, 1024, 0)
            if isinstance(taken := pull(puller, probe, patience), str):
                return {"error": "the first small chunk: " + taken}
            figures, exact = [], True
            for r in range(rounds):
                chunks = seed(server, total, 1 + r * 1000)
                taken = pull(puller, chunks, patience)
                if isinstance(taken, str):
                    return {"error": taken}
                figures.append(total / 1e6 / taken)
                exact = exact and all(read_chunk(puller, c) == data for c, data in chunks)
            return {"bytes": total, "mbps": figures[-1], "rounds_mbps": figures, "chunks": len(chunks),
                    "exact": exact}
        finally:
            puller.stop()
            server.stop()


def main():
    total = int(sys.argv[1])
    patience = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    try:
        result = transfer(total, patience, rounds)
    except Exception as e:  # reported as the line the caller reads
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(result))
    sys.exit(0 if result.get("exact") else 1)


if __name__ == "__main__":
    main()
