"""Transfers over a path like a real one: every UDP packet of a namespace of
their own held 25 ms on its way in and 0.5 % of them lost at random
(scripts/netns-run --path). Chromium and Firefox upload 32 MiB through the
browser library (tests/browser/path_upload.mjs) and one node pulls 32 MiB
from another over a peer link (path_link.py); every stored chunk must be
exactly what was sent. A receiver whose acknowledgements or window a sender
misreads stalls here, as it never does on the bare namespace.

At this loss and round trip a sender that halves its window on each loss
moves about 0.4 MB/s (MSS / RTT * 1.22 / sqrt(p)), so 32 MiB take well over
a minute: the three transfers run at once, each in its own namespace, and
the tests wait for their own."""

import json
import os
import subprocess
import sys
import tempfile

import pytest

from nodeproc import ROOT

PATH = "delay=25ms loss=0.5%"
BYTES = 32 << 20
PATIENCE_S = 240
NETNS = os.path.join(ROOT, "scripts", "netns-run")
BUILD = os.path.join(ROOT, os.environ.get("ZB_BUILD_DIR", "build"))

TRANSFERS = {
    "chromium": ["node", "tests/browser/path_upload.mjs", "chromium", str(BYTES), BUILD, str(PATIENCE_S)],
    "firefox": ["node", "tests/browser/path_upload.mjs", "firefox", str(BYTES), BUILD, str(PATIENCE_S)],
    "link": [sys.executable, "tests/e2e/path_link.py", str(BYTES), str(PATIENCE_S)],
}


@pytest.fixture(scope="module")
def transfers():
    """Every transfer, started together; each test waits for its own. Their
    output goes to files: a browser's log would fill a pipe nobody reads yet."""
    started = {}
    for kind, cmd in TRANSFERS.items():
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        started[kind] = (subprocess.Popen([NETNS, "--path", PATH] + cmd, cwd=ROOT, stdout=out, stderr=err), out, err)
    yield started
    for proc, out, err in started.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
        err.close()


def finished(transfer):
    """The transfer's report line, once it is over."""
    proc, out, err = transfer
    try:
        proc.wait(timeout=PATIENCE_S + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    out.seek(0)
    err.seek(0)
    lines = out.read().decode().strip().splitlines()
    log = err.read().decode(errors="replace")[-4000:]
    assert lines, log
    result = json.loads(lines[-1])
    # The error's end says what failed; its start repeats what was asked.
    assert proc.returncode == 0 and result.get("exact") is True, "%s\n%s" % (str(result)[-2000:], log)
    return result


@pytest.mark.parametrize("kind", ["chromium", "firefox", "link"])
def test_transfer_over_a_long_lossy_path(transfers, kind):
    result = finished(transfers[kind])
    assert (result["bytes"], result["chunks"]) == (BYTES, 4)
