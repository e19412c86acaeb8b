"""A Chromium uploader stores two 9 MiB chunks through one upload channel:
one carrying a permit, one allowed by the agent."""

import hashlib
import json
import os
import subprocess

from nodeproc import ROOT

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")


def test_chromium_uploads_two_chunks(node):
    out = subprocess.run(["node", os.path.join(BROWSER_DIR, "upload_session.mjs"), node.addr, node.secret],
                         capture_output=True, timeout=180, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    result = json.loads(out.stdout.decode().strip().splitlines()[-1])
    ids, hashes = result["ids"], result["hashes"]
    assert sorted(result["replies"]) == sorted("OK " + i for i in ids)
    for chunk_id, digest in zip(ids, hashes):
        with open(os.path.join(node.storage, chunk_id + ".bin"), "rb") as f:
            data = f.read()
        assert len(data) == result["size"] == 9437184
        assert hashlib.sha256(data).hexdigest() == digest
    seen = node.wait_seen(lambda seen: len([e for e in seen if e["event"] == "stored"]) >= len(ids))
    assert sorted(e["chunk_id"] for e in seen if e["event"] == "stored") == sorted(ids)
    assert not [n for n in os.listdir(node.storage) if n.endswith(".tmp")]
