"""qor devices on a host with many boards, queried by several threads at once: every
board in list order with its model, a board whose 16 places for processes are all
taken listed as held in its place, and a process that listed the boards through the
library keeping no place of any board while it lives on."""

import os
import subprocess

import pytest

from vexa_host import BIN_DIR, TIMEOUT, Host, environment, private_root, remove_root

BOARDS = 24
PLACES = 16  # processes one board registers at once


@pytest.fixture(scope="module")
def many():
    root = private_root()
    host = Host(root, boards=("sim",) * BOARDS)
    yield host
    assert host.close() == 0
    remove_root(root)


def devices(host, *options):
    done = subprocess.run([str(BIN_DIR / "qor"), *options, "devices"], capture_output=True,
                          text=True, timeout=TIMEOUT, env=environment(host.root))
    assert done.returncode == 0, done.stderr
    return done.stdout


def listing(held=()):
    return "".join(f"QOR{n:03d}\t(held by another process)\n" if n in held else
                   f"QOR{n:03d}\tQ4M6-R03\n" for n in range(BOARDS))


def test_every_board_in_order(many):
    for _ in range(3):
        assert devices(many) == listing()


def hold(host, name):
    """A process that holds the board (QorInit done) until its input ends."""
    holder = subprocess.Popen([str(BIN_DIR / "qor"), "hold", name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment(host.root))
    assert holder.stdout.readline().strip().lstrip("-").isdigit()
    return holder


def test_a_listing_leaves_no_registration_and_a_full_board_keeps_its_place(many):
    # 15 places of QOR005 taken; a process that listed every board through the
    # library and lives on; then qor itself needs the 16th place to list QOR005 with
    # its model: a registration the listing left behind would take it.
    holders = [hold(many, "QOR005") for _ in range(PLACES - 1)]
    lister = subprocess.Popen([os.environ["VEXA_TEST_CLIENT"]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=environment(many.root))
    holders.append(lister)
    try:
        for index in range(BOARDS + 1):
            lister.stdin.write(f"query {index}\n")
            lister.stdin.flush()
            assert lister.stdout.readline().strip() == (
                f"0|QOR{index:03d}|Q4M6-R03" if index < BOARDS else "10051||")
        assert devices(many) == listing()
        holders.append(hold(many, "QOR006"))
        holders.append(hold(many, "QOR005"))  # the 16th: QOR005 is full
        assert devices(many) == listing(held={5})
        assert '{"name":"QOR005","model":null,"held":true}' in devices(many, "--json")
    finally:
        for holder in holders:
            holder.stdin.close()
            assert holder.wait(TIMEOUT) == 0
            holder.stdout.close()
    assert devices(many) == listing()
