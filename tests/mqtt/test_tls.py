"""vexa-mqtt over TLS with a user and password, against a mosquitto whose listener
takes only TLS clients with a password; the certificates are made here with the
openssl program: a CA, the broker's certificate for 127.0.0.1 and localhost signed by
it, and another CA that signed nothing of the broker's."""

import json
import subprocess
import time

import pytest

from conftest import HOST_NAME
from vexa_host import TIMEOUT

HOST = f"vexa/{HOST_NAME}"
BOARD = f"{HOST}/QOR000"
PASSWORD = "s3cret-not-logged"
READER_PASSWORD = "reader-pw"


def openssl(directory, *args):
    done = subprocess.run(["openssl", *args], cwd=directory, capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr


def new_key(name):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            f"{name}.key"]


@pytest.fixture
def tls(system):
    """The system with a TLS broker (users "bridge" and "reader"); its folder holds
    ca.crt (the broker's CA) and other-ca.crt."""
    directory = system.root.parent / "tls"
    directory.mkdir()
    for ca in ("ca", "other-ca"):
        openssl(directory, "req", "-x509", *new_key(ca), "-out", f"{ca}.crt", "-days", "2",
                "-subj", f"/CN=vexa test {ca}")
    openssl(directory, "req", *new_key("server"), "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "server.ext").write_text("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    openssl(directory, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    passwords = directory / "passwords"
    for user, password in (("bridge", PASSWORD), ("reader", READER_PASSWORD)):
        done = subprocess.run(["mosquitto_passwd", "-b", *(["-c"] if user == "bridge" else []),
                               str(passwords), user, password], capture_output=True, text=True,
                              timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
    system.tls_dir = directory
    system.tls_broker = system.another_broker(
        f"cafile {directory / 'ca.crt'}\ncertfile {directory / 'server.crt'}\n"
        f"keyfile {directory / 'server.key'}\nallow_anonymous false\n"
        f"password_file {passwords}\n")
    return system


def bridge_config(system, ca, password):
    path = system.root.parent / "vexa-mqtt-tls.conf"
    path.write_text(f"tls-ca-file = {system.tls_dir / ca}\nusername = bridge\n"
                    f"password = {password}\n")
    path.chmod(0o600)
    return path


def reader(system, pattern):
    return system.subscriber(pattern, "--cafile", str(system.tls_dir / "ca.crt"), "-u", "reader",
                             "-P", READER_PASSWORD, broker=system.tls_broker)


def test_publishes_over_tls_with_a_password(tls):
    tls.host.sim("set-input", "0x228", "0x0")
    sub = reader(tls, f"{HOST}/#")
    tls.bridge("--config", str(bridge_config(tls, "ca.crt", PASSWORD)), broker=tls.tls_broker)
    sub.expect(f"{HOST}/status", lambda p: p == "online")
    sub.expect(f"{BOARD}/in/0x228", lambda p: json.loads(p)["value"] == 0)
    tls.host.sim("set-input", "0x228", "0x1")
    sub.expect(f"{BOARD}/in/0x228", lambda p: json.loads(p)["value"] == 1)


def log_says(bridge, text):
    """Waits (within TIMEOUT) for the bridge's log to hold `text`."""
    deadline = time.monotonic() + TIMEOUT
    while text not in bridge.log_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    return text in bridge.log_text()


@pytest.mark.parametrize("ca, password, refusal", [
    # A broker whose certificate the configured CA did not sign is not trusted.
    ("other-ca.crt", PASSWORD, "cannot connect to the broker 127.0.0.1:{port}: TLS handshake "
                               "failed (certificate verify failed; "),
    # The right broker refuses a wrong password.
    ("ca.crt", "wrong-password", "the broker 127.0.0.1:{port} refused the session: Connection "
                                 "Refused: not authorised; trying again with backoff"),
], ids=["wrong CA", "wrong password"])
def test_a_refused_connection_says_why(tls, ca, password, refusal):
    bridge = tls.bridge("--config", str(bridge_config(tls, ca, password)),
                        broker=tls.tls_broker)
    assert log_says(bridge, refusal.format(port=tls.tls_broker.port)), bridge.log_text()
    # No session came up, and the bridge ends cleanly.
    assert bridge.stop() == 0
    assert "connected to" not in bridge.log_text()
    assert PASSWORD not in bridge.log_text() and "wrong-password" not in bridge.log_text()
