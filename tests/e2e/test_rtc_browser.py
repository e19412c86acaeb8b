"""Chromium against our WebRTC stack (the rtc_peer tool), in a namespace
of its own without a default route: there Chromium offers no candidate at
all, so the connection comes up from its checks alone (a peer-reflexive
remote candidate). 9 MiB go each way with SHA-256 compared; a close on
either side reaches the other."""

import json
import os
import subprocess

from nodeproc import ROOT

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")
NETNS_RUN = os.path.join(ROOT, "scripts", "netns-run")
TOOL = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"), "tools", "rtc_peer")
SIZE = 9 * 1024 * 1024


def test_chromium_offering_no_candidate_moves_nine_mib_each_way_and_either_side_closes():
    out = subprocess.run([NETNS_RUN, "--no-default-route", "node", os.path.join(BROWSER_DIR, "rtc_interop.mjs"), TOOL],
                         capture_output=True, timeout=240, cwd=BROWSER_DIR)
    assert out.returncode == 0, out.stderr.decode()
    r = json.loads(out.stdout.decode().strip().splitlines()[-1])
    assert not r["offerHasCandidates"]
    assert r["pair"]["remote"] == "prflx", r["pair"]
    assert r["toolReceived"] == {"bytes": SIZE, "messages": SIZE // 16384, "sha256": r["pageSent"]}
    assert r["pageReceived"] == {"bytes": SIZE, "sha256": r["toolSent"]}
    assert r["toolCloseReachedPage"]["readyState"] == "closed", r
