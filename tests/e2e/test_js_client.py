"""The browser library in Chromium against a real node: the node's refusals
reject the upload with their code, and BUSY is retried until the session has
room again (tests/browser/js_client.mjs plays page and agent)."""

import hashlib
import json
import os
import subprocess

import pytest

from nodeproc import ROOT

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")


def run_scenario(node, scenario):
    out = subprocess.run(["node", "js_client.mjs", node.addr, node.secret, scenario],
                         capture_output=True, timeout=180, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


def chunk_files(node):
    return sorted(n for n in os.listdir(node.storage) if n.endswith(".bin"))


@pytest.mark.parametrize("scenario, code, files_left", [
    ("wrong-permit", "NOT_ALLOWED", 0),
    ("small-budget", "SPACE", 1),
    ("deleted", "CLOSED", 0),
])
def test_refusal_rejects_the_upload_with_its_code(node, scenario, code, files_left):
    result = run_scenario(node, scenario)
    [outcome] = result["outcomes"]
    assert "error" in outcome, outcome
    error = outcome["error"]
    assert error["code"] == code
    [log] = result["progress"]
    assert {"state": "failed", "chunk_id": error["chunkId"]} in log
    if code != "CLOSED":
        node.wait_seen(lambda seen: any(
            e["event"] == "rejected" and e["chunk_id"] == error["chunkId"] and e["code"] == code for e in seen))
    assert len(chunk_files(node)) == files_left


def test_malformed_permit_is_refused_before_it_reaches_the_node(node):
    result = run_scenario(node, "malformed-permit")
    [outcome] = result["outcomes"]
    assert "64 hexadecimal digits" in outcome["error"]["message"]
    [log] = result["progress"]
    assert [p["state"] for p in log] == ["hashed", "failed"]
    assert not [e for e in node.all_events if e["event"] == "rejected"]


def test_busy_is_retried_until_the_session_has_room(node):
    result = run_scenario(node, "busy")
    assert all("manifest" in o for o in result["outcomes"]), result["outcomes"]
    chunks = [c for o in result["outcomes"] for c in o["manifest"]["chunks"]]
    assert len(chunks) == 8 + 3
    retried = {p["chunk_id"] for log in result["progress"] for p in log if p["state"] == "retry"}
    assert retried, "no chunk met BUSY"

    def busy(seen):
        return {e["chunk_id"] for e in seen if e["event"] == "rejected" and e["code"] == "BUSY"}
    assert busy(node.wait_seen(lambda seen: busy(seen) >= retried)) == retried
    assert chunk_files(node) == sorted(c["chunk_id"] + ".bin" for c in chunks)
    for c in chunks:
        with open(os.path.join(node.storage, c["chunk_id"] + ".bin"), "rb") as f:
            data = f.read()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (c["size"], c["sha256"])
