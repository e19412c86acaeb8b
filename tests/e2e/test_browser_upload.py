"""Debian's Chromium and Firefox ESR upload through the browser library
(clients/js/zbupload.js) on one page whose agent is played by
tests/browser/browser_upload.mjs: a file of two chunks with permits, a file
of two chunks the agent allows through /expect, and a chunk whose permit was
made under another key, refused with NOT_ALLOWED. The stored chunk files put
back together give the files the page made.

The test network has a default route, so the browsers gather their host
candidates as they do on a real machine, hidden behind "<uuid>.local" names
that nothing in the namespace can resolve: the node says so once and the
pair comes up from the browser's checks."""

import hashlib
import json
import os
import subprocess

import pytest

from nodeproc import ROOT

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")


def run_page(node, browser):
    out = subprocess.run(["node", "browser_upload.mjs", browser, node.addr, node.secret],
                         capture_output=True, timeout=240, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


def stored_bytes(node, chunk_id):
    with open(os.path.join(node.storage, chunk_id + ".bin"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("browser", ["chromium", "firefox"])
def test_browser_uploads_through_the_library(node, browser):
    report = run_page(node, browser)
    candidates = [l for l in report["offer"]["sdp"].splitlines() if l.startswith("a=candidate:")]
    assert any(".local " in l for l in candidates), candidates
    outcomes = {o["name"]: o for o in report["outcomes"]}

    stored = []
    for name in ("permits", "allowed"):
        outcome = outcomes[name]
        assert "manifest" in outcome, outcome
        chunks = outcome["manifest"]["chunks"]
        assert len(chunks) == 2
        parts = [stored_bytes(node, c["chunk_id"]) for c in chunks]
        for c, data in zip(chunks, parts):
            assert (len(data), hashlib.sha256(data).hexdigest()) == (c["size"], c["sha256"])
        whole = b"".join(parts)
        assert (len(whole), hashlib.sha256(whole).hexdigest()) == (outcome["size"], outcome["sha256"])
        stored += [c["chunk_id"] for c in chunks]

    error = outcomes["refused"]["error"]
    assert error["code"] == "NOT_ALLOWED", error
    assert not os.path.exists(os.path.join(node.storage, error["chunkId"] + ".bin"))

    seen = node.wait_seen(lambda seen: len([e for e in seen if e["event"] == "stored"]) >= len(stored))
    assert sorted(e["chunk_id"] for e in seen if e["event"] == "stored") == sorted(stored)
    assert [(e["chunk_id"], e["code"]) for e in seen if e["event"] == "rejected"] == [(error["chunkId"], "NOT_ALLOWED")]
    assert sorted(os.listdir(node.storage)) == sorted(i + ".bin" for i in stored)

    node.wait_log("hidden remote candidates:")
    told = [l for l in node.logs() if "hidden remote candidates:" in l]
    assert len(told) == 1 and " unresolvable (" in told[0], told
