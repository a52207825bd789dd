"""The Python binding against vexa-devhost with the simulated demo bus."""

import gc
import os
import pathlib
import queue
import re
import weakref

import pytest

from conftest import TIMEOUT, eventually, python_child

HEADER = pathlib.Path(__file__).resolve().parents[2] / "dll" / "vexa.h"


def test_every_export_and_code_of_the_header_is_declared(vexa):
    text = HEADER.read_text()
    exports = set(re.findall(r"QOR_EXPORT QorResult QORAPI (Qor\w+)\(", text))
    assert len(exports) == 31
    assert set(vexa.EXPORT_NAMES) == exports
    codes = {name: int(value) for name, value in
             re.findall(r"#define QOR_(?:ERR_)?(\w+) (\d+)u", text)}
    assert {name: getattr(vexa.codes, name) for name in codes} == codes


def test_boards_and_devices_list_the_simulated_board(vexa):
    assert vexa.boards() == ["QOR000"]
    assert vexa.devices() == [vexa.Device("QOR000", "Q4M6-R03", False)]


def test_outputs_reach_the_simulator_and_inputs_come_back(host, board):
    board.write(0x008, 0xA)
    assert board.echo(0x008) == 0xA
    assert eventually(lambda: host.sim("get-output", "0x008"), "0xa") == "0xa"
    board.write_many({0x000: 0x5, 0x010: 0xBEEF})
    assert board.echo_many([0x000, 0x010]) == [0x5, 0xBEEF]
    host.sim("set-input", "0x205", "0x1234")
    assert eventually(lambda: board.read(0x205), 0x1234) == 0x1234
    assert board.read_many([0x205, 0x200])[0] == 0x1234
    assert len(board.read_raw()) == 16 and len(board.echo_raw()) == 16


def test_slave_list_information_and_parameters(board):
    slaves = {s.id: s for s in board.slaves()}
    # A mixed slave is listed under its output-side and its input-side ID.
    assert sorted(slaves) == [0x000, 0x008, 0x010, 0x030, 0x034, 0x040, 0x083, 0x200, 0x205,
                              0x228, 0x230, 0x234, 0x2F0]
    assert (slaves[0x234].kind, slaves[0x234].inputs, slaves[0x234].outputs) == ("mixed", 8, 8)
    assert (slaves[0x205].kind, slaves[0x205].inputs) == ("input", 32)
    assert (slaves[0x008].kind, slaves[0x008].outputs) == ("output", 4)
    assert board.net_info(0x205).word28 == 405
    board.write_param(0x205, 1, 7)
    assert board.read_param(0x205, 1) == 7
    assert board.firm_version() == 0x0110
    assert board.init_mode().points == 3


@pytest.mark.parametrize("call, action, code", [
    ("QorReadData", lambda b: b.read(0x2FF), 20100),             # no such slave
    ("QorWriteData", lambda b: b.write(0x205, 1), 20100),        # an input slave
    ("QorReadMultiData", lambda b: b.read_many([]), 20216),      # count 0
    ("QorReadSlaveParam", lambda b: b.read_param(0x205, 20), 25005),
    ("QorNotifyInputChange", lambda b: b.on_input_change(0x205, 64, print), 20214),
    ("QorWdtEnable", lambda b: b.wdt_enable(0), 0),              # accepted: no error
])
def test_failed_calls_raise_with_code_call_and_text(vexa, board, call, action, code):
    if code == 0:
        action(board)
        board.wdt_disable()
        return
    with pytest.raises(vexa.VexaError) as caught:
        action(board)
    assert (caught.value.call, caught.value.code) == (call, code)
    assert caught.value.text == vexa.error_text(code) != ""
    assert str(caught.value) == f"{call} : {code} : {caught.value.text}"


def test_open_errors_and_a_closed_board(vexa):
    with pytest.raises(vexa.VexaError) as caught:
        vexa.Board("qor000")  # names are case-sensitive
    assert (caught.value.call, caught.value.code) == ("QorInit", 10000)
    board = vexa.Board("QOR000")
    board.close()
    board.close()  # a second close does nothing
    with pytest.raises(ValueError):
        board.read(0x205)


def test_error_texts_follow_the_users_language(host, vexa):
    assert vexa.error_text(0) == "Normality completion"
    assert vexa.error_text(99999) == "Reserved error code which isn't being used at present"
    env = dict(os.environ, LC_ALL="ja_JP.UTF-8", PYTHONPATH=os.environ["PYTHONPATH"])
    done = python_child(
        "import vexa\n"
        "try:\n"
        "    vexa.Board('NONE')\n"
        "except vexa.VexaError as e:\n"
        "    print(e.call, e.code, e.text)\n", env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == \
        "QorInit 10000 デバイスマネージャーに登録されていないデバイス名が指定されました"


def test_error_status_in_numbers(host, board):
    host.sim("slave-fault", "0x228", "low-sensing-level", "on")
    try:
        status = eventually(lambda: board.errors(refresh=True).slaves.get(0x228, 0) & 0x20000,
                            0x20000)
        assert status == 0x20000
    finally:
        host.sim("slave-fault", "0x228", "low-sensing-level", "off")
    board.reset_errors()
    assert eventually(lambda: 0x228 in board.errors(refresh=True).slaves, False) is False


def test_input_edges_reach_callbacks_by_point_and_edge(host, board):
    host.sim("set-input", "0x228", "0x0")
    eventually(lambda: board.read(0x228), 0)
    seen = queue.Queue()
    board.on_input_change(0x228, 0, lambda *change: seen.put(("both",) + change))
    board.on_input_change(0x228, 1, lambda *change: seen.put(("rising",) + change),
                          edge="rising")
    host.sim("set-input", "0x228", "0x3")
    host.sim("set-input", "0x228", "0x0")
    got = [seen.get(timeout=TIMEOUT) for _ in range(3)]
    assert sorted(got) == sorted([("both", 0x228, 0, "rising"), ("rising", 0x228, 1, "rising"),
                                  ("both", 0x228, 0, "falling")])
    board.remove_input_change(0x228, 0)
    board.remove_input_change(0x228, 1)
    with pytest.raises(queue.Empty):  # nothing more comes once removed: one more edge pair
        host.sim("set-input", "0x228", "0x1")
        seen.get(timeout=0.5)


def test_callbacks_outlive_the_callers_objects_and_may_call_the_library(host, vexa):
    host.sim("set-input", "0x200", "0x0")
    seen = queue.Queue()

    def register():
        board = vexa.Board("QOR000")
        # A closure nobody else refers to, which reads through the board it came from.
        board.on_input_change(0x200, 2, lambda slave, point, edge:
                              seen.put((edge, board.read(slave))))
        return weakref.ref(board)

    gone = register()
    gc.collect()
    assert gone() is not None  # kept open by its callbacks, not by the caller
    host.sim("set-input", "0x200", "0x4")
    assert seen.get(timeout=TIMEOUT) == ("rising", 0x4)
    gone().close()


def test_error_status_callback(host, board):
    seen = queue.Queue()
    board.on_error_status(lambda: seen.put(board.errors().master))
    host.sim("slave-fault", "0x205", "io-short-circuit", "on")
    try:
        seen.get(timeout=TIMEOUT)
    finally:
        host.sim("slave-fault", "0x205", "io-short-circuit", "off")
        board.remove_error_status()
        board.reset_errors()
