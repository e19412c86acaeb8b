import os
import sys

# The tests drive the node through the agent library of this checkout.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "clients", "python"))

import pytest  # noqa: E402

from nodeproc import WINDOWS, Node  # noqa: E402


@pytest.fixture
def node(tmp_path):
    storage = tmp_path / "storage"
    storage.mkdir()
    n = Node(storage)
    yield n
    n.stop()


@pytest.fixture
def node_factory(tmp_path):
    """Starts further nodes; every one is stopped at the end of the test."""
    started = []

    def start(name="node", **kw):
        storage = tmp_path / name
        storage.mkdir(exist_ok=True)
        n = Node(storage, **kw)
        started.append(n)
        return n

    yield start
    for n in started:
        n.stop()


if WINDOWS:
    @pytest.fixture(params=[("windows", "linux"), ("linux", "windows")], ids=["windows-pulls", "windows-serves"])
    def link_systems(request):
        """The systems of a pulling and a serving node: each way between the
        Windows node and the Linux node."""
        return request.param
else:
    @pytest.fixture
    def link_systems():
        return ("linux", "linux")
