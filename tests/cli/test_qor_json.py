"""qor --json: one document per command with the fields the text shows, errors as one
JSON object on standard error with the same exit statuses; checked with a parser."""

import json
import signal
import subprocess

import pytest

from vexa_host import BIN_DIR, Lines, TIMEOUT, environment, eventually


def test_devices_open_model_and_error_text(qor):
    assert qor("--json", "devices").document() == {
        "devices": [{"name": "QOR000", "model": "Q4M6-R03", "held": False}]}
    assert qor("--json", "open", "QOR000").document() == {"code": 0,
                                                          "text": "Normality completion"}
    assert qor("--json", "model", "QOR000").document() == {"model": "Q4M6-R03"}
    assert qor("--json", "error-text", "20100").document() == {
        "code": 20100, "text": "Slave ID is not valid was specified"}
    japanese = qor("--json", "error-text", "0", "--lang", "ja").document()
    assert japanese["text"] == "正常終了"


def test_data_commands_carry_the_texts_fields(host, qor):
    written = qor("--json", "write", "QOR000", "0x008=0xa", "0x010=0x1234")
    assert written.status == 0, written.err
    assert written.document() == {"written": [{"id": "0x008", "value": 0xA},
                                              {"id": "0x010", "value": 0x1234}]}
    host.sim("set-input", "0x205", "0xbeef")
    eventually(lambda: qor("read", "QOR000", "205").out.strip(), "0x205 0xbeef")
    for command, field in (("read", "read"), ("echo", "echo")):
        ids = ["205", "228"] if command == "read" else ["008", "010"]
        as_text = qor(command, "QOR000", *ids).out.split()
        pairs = [{"id": as_text[i], "value": int(as_text[i + 1], 16)}
                 for i in range(0, len(as_text), 2)]
        assert qor("--json", command, "QOR000", *ids).document() == {field: pairs}
    raw = qor("--json", "raw", "QOR000", "--echo").document()["output_image"]
    assert raw == [int(word, 16) for word in qor("raw", "QOR000", "--echo").out.split()]


def test_slave_commands_carry_the_texts_fields(qor):
    document = qor("--json", "slaves", "QOR000").document()
    rows = [line.split() for line in qor("slaves", "QOR000").out.splitlines()[1:-1]]
    assert document["count"] == len(rows) == 13
    assert [[s["id"], s["kind"], str(s["inputs"]), str(s["outputs"]), f"0x{s['word27']:04x}",
             f"0x{s['word28']:04x}"] for s in document["slaves"]] == rows
    info = qor("--json", "info", "QOR000", "205").document()
    assert (info["id"], info["sensing_level"], info["io_type"]) == ("0x205", 405, "in")
    assert qor("--json", "param", "QOR000", "205", "3", "9").document() == {
        "id": "0x205", "param": 3, "written": 9}
    assert qor("--json", "param", "QOR000", "205", "3").document() == {
        "id": "0x205", "param": 3, "value": 9}


def test_error_and_maintenance_commands(host, qor):
    host.sim("slave-fault", "0x228", "io-disconnection", "on")
    try:
        document = eventually(
            lambda: qor("--json", "errors", "QOR000", "--refresh").document()["count"], 1)
        assert document == 1
        errors = qor("--json", "errors", "QOR000").document()
        assert errors["master"] == {"flags": 0, "words": []}
        assert errors["slaves"] == [{"id": "0x228", "status": 0x40000,
                                     "words": ["I/O disconnected"]}]
    finally:
        host.sim("slave-fault", "0x228", "io-disconnection", "off")
    assert qor("--json", "reset-errors", "QOR000").document() == {"reset": "error status"}
    settings = qor("--json", "settings", "QOR000").document()["settings"]
    assert settings["transmission_points"] == {"value": 3,
                                               "meaning": "256 input and 256 output points"}
    assert list(settings) == ["transmission_points", "startup_mode", "data_check",
                              "error_recovery", "watchdog_output"]
    assert qor("--json", "wdt", "QOR000", "on", "500").document() == {"watchdog": "on",
                                                                     "time_ms": 500}
    assert qor("--json", "wdt", "QOR000", "off").document() == {"watchdog": "off"}
    assert qor("--json", "firmware-version", "QOR000").document() == {"version": 0x0110}


@pytest.mark.parametrize("args, status, call, code", [
    (["read", "QOR000", "2ff"], 1, "QorReadData", 20100),
    (["read", "QOR000", "205", "2ff"], 1, "QorReadMultiData", 20100),
    (["write", "QOR000", "205=1"], 1, "QorWriteData", 20100),
    (["open", "NOPE"], 1, "QorInit", 10000),
    (["param", "QOR000", "205", "20"], 1, "QorReadSlaveParam", 25005),
    (["info", "QOR000", "2ff"], 1, "QorGetSlaveNetInfo", 20100),
    (["settings", "QOR000", "9", "0", "0", "0", "0"], 2, None, None),  # out of qor's range
    (["read", "QOR000"], 2, None, None),
    (["no-such-command"], 2, None, None),
    ([], 2, None, None),
])
def test_errors_are_one_json_object_on_standard_error(qor, args, status, call, code):
    run = qor("--json", *args)
    assert run.status == status
    assert run.out == ""
    error = run.error()
    assert (error["call"], error["code"]) == (call, code)
    assert error["text"]
    if code is not None:
        assert error["text"] == qor("error-text", str(code)).out.strip()
    # The text form of the same failure keeps its exit status.
    assert qor(*args).status == status


def next_input(lines):
    """The next input event of qor --json watch, every line on the way a JSON event."""
    while True:
        event = json.loads(lines.next())
        assert event["event"] in ("input", "error status changed") and "time" in event
        if event["event"] == "input":
            return event


def test_watch_writes_one_line_per_event(host):
    host.sim("set-input", "0x228", "0x0")
    watcher = subprocess.Popen([str(BIN_DIR / "qor"), "--json", "watch", "QOR000", "0x228:1",
                                "--errors"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(host.root))
    try:
        lines = Lines(watcher)
        header = json.loads(lines.next())
        assert header == {"points": [{"id": "0x228", "point": 1, "edges": "both"}],
                          "watching": "QOR000", "errors": True}
        host.sim("set-input", "0x228", "0x2")
        rose = next_input(lines)
        assert {k: rose[k] for k in ("event", "id", "point", "edge")} == {
            "event": "input", "id": "0x228", "point": 1, "edge": "rose"}
        assert rose["time"][4] == "-" and rose["time"][10] == "T"
        host.sim("set-input", "0x228", "0x0")
        assert next_input(lines)["edge"] == "fell"
    finally:
        watcher.send_signal(signal.SIGINT)
        assert watcher.wait(TIMEOUT) == 0
        watcher.stdout.close()
        watcher.stderr.close()
