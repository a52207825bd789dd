"""The shared pieces of the pytest suites (tests/python, tests/cli, tests/mqtt):
vexa-devhost with simulated boards on a private copy of the build's system root, its
ctl commands, waiting for an answer, and child processes.

The build tells where its outputs are: VEXA_TEST_BIN_DIR (vexa-devhost, qor,
vexa-mqtt) and VEXA_TEST_ROOT_DIR (the system root to copy)."""

import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

BIN_DIR = pathlib.Path(os.environ["VEXA_TEST_BIN_DIR"])
SOURCE_ROOT = pathlib.Path(os.environ["VEXA_TEST_ROOT_DIR"])
TIMEOUT = 60  # seconds; generous for a loaded machine, never a synchronisation


def private_root():
    """A copy of the build's system root in a new temporary directory (without its
    registry database): the root folder; its parent is the temporary directory."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="vexa-pytest-"))
    root = directory / "root"
    shutil.copytree(SOURCE_ROOT, root, symlinks=True,
                    ignore=shutil.ignore_patterns("registry.db*"))
    return root


def remove_root(root):
    shutil.rmtree(root.parent, ignore_errors=True)


class Host:
    """vexa-devhost --root ROOT --board sim..., and its ctl commands."""

    def __init__(self, root, boards=("sim",)):
        self.root = root
        self.boards = boards
        self.log = open(root.parent / "host.log", "a+")
        self.start()

    def start(self):
        arguments = [str(BIN_DIR / "vexa-devhost"), "--root", str(self.root)]
        for board in self.boards:
            arguments += ["--board", board]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=self.log,
                                        text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.kill()
            self.log.seek(0)
            raise RuntimeError(f"vexa-devhost did not start: {line!r} {self.log.read()}")

    def ctl(self, *words):
        done = subprocess.run([str(BIN_DIR / "vexa-devhost"), "--root", str(self.root), "ctl",
                               *words], capture_output=True, text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def sim(self, *words, board="QOR000"):
        return self.ctl("sim", board, *words)

    def stop(self):
        self.process.terminate()
        status = self.process.wait(TIMEOUT)
        self.process.stdout.close()
        return status

    def close(self):
        """Stops the host if it runs; its exit status (0 for a clean end)."""
        status = self.stop() if self.process.poll() is None else self.process.returncode
        self.log.close()
        return status




def environment(root, **extra):
    """The environment of a client of the host on `root`."""
    env = dict(os.environ, VEXA_ROOT=str(root), LC_ALL="C")
    env.update(extra)
    return env


def eventually(probe, expected):
    """Asks `probe` until it gives `expected` (the bus carries the images in cycles of
    a few milliseconds); the last answer."""
    deadline = time.monotonic() + TIMEOUT
    answer = probe()
    while answer != expected and time.monotonic() < deadline:
        time.sleep(0.005)
        answer = probe()
    return answer


class Lines:
    """The standard output (or `stream`) of a child process, read line by line with a
    time limit."""

    def __init__(self, process, stream=None):
        self.process = process
        self.stream = stream or process.stdout
        self.buffer = b""

    def next(self, limit=TIMEOUT):
        """The next line (without its end); None when the stream ends or the limit
        passes first."""
        deadline = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.stream], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")
