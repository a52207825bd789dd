"""Fixtures of the Python binding's tests: vexa-devhost with a simulated board, started
once for the session before the package is imported (the library reads the system
root once per process)."""

import os
import subprocess
import sys

import pytest

from vexa_host import TIMEOUT, Host, eventually, private_root, remove_root  # noqa: F401


@pytest.fixture(scope="session")
def host():
    root = private_root()
    os.environ["VEXA_ROOT"] = str(root)
    os.environ["LC_ALL"] = "C"
    started = Host(root)
    yield started
    assert started.close() == 0
    remove_root(root)


@pytest.fixture(scope="session")
def vexa(host):
    """The package, imported once the host runs."""
    import vexa as package
    return package


@pytest.fixture
def board(vexa):
    with vexa.Board("QOR000") as opened:
        yield opened


def python_child(code, env):
    """Runs `code` in a new interpreter with the package on its path."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)
