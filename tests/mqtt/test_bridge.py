"""vexa-mqtt against a real mosquitto, vexa-devhost with the simulated demo bus, and
mosquitto's own clients, all separate processes."""

import json
import re
import signal

import pytest

from conftest import HOST_NAME
from vexa_host import eventually

HOST = f"vexa/{HOST_NAME}"
BOARD = f"{HOST}/QOR000"
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def value_is(expected):
    return lambda payload: json.loads(payload)["value"] == expected


def test_inputs_are_published_on_change_retained(system):
    system.host.sim("set-input", "0x205", "0x0")
    sub = system.subscriber()
    system.bridge("--writable", "QOR000:0x008")
    sub.expect(f"{HOST}/status", lambda p: p == "online")
    sub.expect(f"{BOARD}/in/0x205", value_is(0))
    # Five points rise at once: five edges, one message each, in the order of the
    # points, each with the value that edge made; the last one is the new value.
    system.host.sim("set-input", "0x205", "0x1234")
    edges = [json.loads(sub.expect(f"{BOARD}/in/0x205", lambda p: "edge" in json.loads(p))[2])
             for _ in range(5)]
    assert [(m["value"], m["point"], m["edge"]) for m in edges] == [
        (0x4, 2, "rising"), (0x14, 4, "rising"), (0x34, 5, "rising"), (0x234, 9, "rising"),
        (0x1234, 12, "rising")]
    assert list(edges[-1]) == ["value", "time", "point", "edge"]
    assert ISO.match(edges[-1]["time"])
    # A subscriber that comes later gets the last value, retained, and the slave list.
    late = system.subscriber().collect(f"{BOARD}/in/0x205", f"{BOARD}/slaves")
    assert late[f"{BOARD}/in/0x205"][0]
    assert json.loads(late[f"{BOARD}/in/0x205"][1])["value"] == 0x1234
    slaves = json.loads(late[f"{BOARD}/slaves"][1])
    assert slaves["count"] == 13
    by_id = {s["id"]: s for s in slaves["slaves"]}
    assert by_id["0x008"]["writable"] and not by_id["0x010"]["writable"]
    assert by_id["0x2f0"] == {"id": "0x2f0", "kind": "input", "inputs": 16, "outputs": 0,
                              "writable": False}


def gray(n):
    return n ^ (n >> 1)


def test_a_burst_of_changes_arrives_whole_and_in_order(system):
    """Changes that come faster than the bridge takes the library's notices: the bridge
    is stopped while they are made, so all of them wait for one fetch of its
    notification thread, and each must still come as a message of its own."""
    system.host.sim("set-input", "0x228", "0x0")
    sub = system.subscriber(f"{BOARD}/in/0x228")
    # The broker keeps the stopped bridge's session for 1.5 keep-alive periods: an hour
    # here, however long the changes take to make.
    bridge = system.bridge("--config", str(write_config(system, "keepalive = 2400\n")))
    sub.expect(f"{BOARD}/in/0x228", value_is(0))
    # Each step of an 8-bit Gray code moves one point: one edge, one notice; fewer
    # than the driver's 100 records a fetch may bring.
    made = [gray(n) for n in range(1, 41)]
    bridge.process.send_signal(signal.SIGSTOP)
    try:
        for value in made:
            system.host.sim("set-input", "0x228", hex(value))  # answers once it is taken
    finally:
        bridge.process.send_signal(signal.SIGCONT)
    # A republish after the connection may repeat a value; nothing else may come.
    got = []
    while len(got) < len(made):
        message = sub.next()
        if message is None:
            break
        value = json.loads(message[2])["value"]
        if value != (got[-1] if got else 0):
            got.append(value)
    assert got == made, bridge.log_text()
    late = system.subscriber(f"{BOARD}/in/0x228").next()
    assert late[0] and json.loads(late[2])["value"] == made[-1]


def test_errors_in_words_and_codes(system):
    sub = system.subscriber()
    system.bridge()
    first = json.loads(sub.expect(f"{BOARD}/errors")[2])
    assert first["count"] == 0 and first["master"] == {"flags": 0, "words": []}
    system.host.sim("slave-fault", "0x228", "io-short-circuit", "on")
    _, _, payload = sub.expect(f"{BOARD}/errors", lambda p: json.loads(p)["count"] == 1)
    assert json.loads(payload)["slaves"] == [{"id": "0x228", "status": 0x80000,
                                              "words": ["I/O short circuit"]}]


@pytest.mark.parametrize("slave, payload, code, output", [
    ("0x008", "0xA", 0, "0xa"),            # hexadecimal
    ("0x008", "12", 0, "0xc"),             # decimal
    ("0x008", '{"value": 3}', 0, "0x3"),   # JSON
    ("0x010", "1", -1, None),              # not listed as writable: refused
    ("0x008", "ten", -2, None),            # not a value
    ("0x205", "1", 20100, None),           # listed, but an input: the library refuses
])
def test_writes_reach_the_outputs_or_are_answered(system, slave, payload, code, output):
    sub = system.subscriber(f"{BOARD}/out/#")
    status = system.subscriber(f"{HOST}/status")
    system.bridge("--writable", "QOR000:0x008,QOR000:0x205")
    status.expect(f"{HOST}/status", lambda p: p == "online")
    before = system.host.sim("get-output", "0x010")
    system.publish(f"{BOARD}/out/{slave}/set", payload)
    _, _, answer = sub.expect(f"{BOARD}/out/{slave}/result")
    result = json.loads(answer)
    assert result["code"] == code and result["text"]
    if output is not None:
        assert eventually(lambda: system.host.sim("get-output", slave), output) == output
    assert system.host.sim("get-output", "0x010") == before


def test_the_will_says_offline_when_the_bridge_is_killed(system):
    sub = system.subscriber(f"{HOST}/status")
    bridge = system.bridge()
    sub.expect(f"{HOST}/status", lambda p: p == "online")
    assert bridge.stop(signal.SIGKILL) == -signal.SIGKILL
    sub.expect(f"{HOST}/status", lambda p: p == "offline")
    # The broker keeps it for those who come later.
    assert system.subscriber(f"{HOST}/status").next() == (True, f"{HOST}/status", "offline")
    # A clean end says the same.
    again = system.bridge()
    sub.expect(f"{HOST}/status", lambda p: p == "online")
    assert again.stop() == 0
    sub.expect(f"{HOST}/status", lambda p: p == "offline")


def test_reconnects_and_republishes_after_the_broker_restarts(system):
    sub = system.subscriber()
    bridge = system.bridge()
    sub.expect(f"{BOARD}/in/0x228")
    sub.close()
    system.broker.stop()          # retained messages go with it (no persistence)
    system.host.sim("set-input", "0x228", "0x5")
    system.broker.start()
    after = system.subscriber()
    after.expect(f"{HOST}/status", lambda p: p == "online")
    after.expect(f"{BOARD}/in/0x228", value_is(5))
    system.host.sim("set-input", "0x228", "0x6")
    after.expect(f"{BOARD}/in/0x228", value_is(6))
    assert "connection to the broker lost" in bridge.log_text()


def test_survives_the_host_restarting(system):
    sub = system.subscriber()
    system.bridge("--config", str(write_config(system, "password = s3cret-not-logged\n"
                                                       "username = bridge\n")))
    sub.expect(f"{BOARD}/status", lambda p: p == "present")
    system.host.stop()
    sub.expect(f"{BOARD}/status", lambda p: p == "removed")
    system.host.start()
    sub.expect(f"{BOARD}/status", lambda p: p == "present")
    system.host.sim("set-input", "0x200", "0x9")
    sub.expect(f"{BOARD}/in/0x200", value_is(9))


def write_config(system, text):
    path = system.root.parent / "vexa-mqtt.conf"
    path.write_text(text)
    path.chmod(0o600)
    return path


def test_the_password_is_never_logged(system):
    sub = system.subscriber(f"{HOST}/status")
    bridge = system.bridge("--config", str(write_config(
        system, "# the plant's broker\nusername = bridge\npassword = s3cret-not-logged\n")))
    sub.expect(f"{HOST}/status", lambda p: p == "online")
    assert bridge.stop() == 0
    log = bridge.log_text()
    assert "user bridge (password set)" in log and "s3cret" not in log
