"""Fixtures of qor's JSON output tests: vexa-devhost with a simulated board for the
session, and qor run against it as a separate process."""

import json
import subprocess

import pytest

from vexa_host import BIN_DIR, TIMEOUT, Host, environment, private_root, remove_root


@pytest.fixture(scope="session")
def host():
    root = private_root()
    started = Host(root)
    yield started
    assert started.close() == 0
    remove_root(root)


class Run:
    def __init__(self, done):
        self.status = done.returncode
        self.out = done.stdout
        self.err = done.stderr

    def document(self):
        """Standard output as exactly one JSON document on one line."""
        lines = self.out.splitlines()
        assert len(lines) == 1, self.out
        return json.loads(lines[0])

    def error(self):
        """Standard error as exactly one JSON error object; its fields."""
        lines = self.err.splitlines()
        assert len(lines) == 1, self.err
        return json.loads(lines[0])["error"]


@pytest.fixture
def qor(host):
    def run(*args):
        done = subprocess.run([str(BIN_DIR / "qor"), *args], capture_output=True, text=True,
                              timeout=TIMEOUT, env=environment(host.root))
        return Run(done)
    return run
