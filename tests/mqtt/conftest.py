"""Fixtures of vexa-mqtt's tests: a real mosquitto broker on a free loopback port
(127.0.0.1 only), vexa-devhost with a simulated board, the bridge, and subscribers
and publishers through mosquitto's own clients; each a separate process."""

import os
import pwd
import signal
import socket
import subprocess
import threading

import pytest

from vexa_host import BIN_DIR, TIMEOUT, Host, Lines, environment, private_root, remove_root

HOST_NAME = "plant-pc"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto listening on 127.0.0.1:port, no persistence; `security` the lines of
    the listener's TLS and users (anonymous clients by default)."""

    def __init__(self, directory, port=None, security="allow_anonymous true\n"):
        self.directory = directory
        self.port = port or free_port()
        self.config = directory / "mosquitto.conf"
        # Started by root, mosquitto would become the user "mosquitto", who may not read
        # the test's files: it stays the user who runs the test.
        user = pwd.getpwuid(os.getuid()).pw_name
        self.config.write_text(f"listener {self.port} 127.0.0.1\n{security}user {user}\n"
                               "persistence false\nlog_dest stderr\nlog_type all\n")
        self.process = None
        self.start()

    def start(self):
        log = open(self.directory / "mosquitto.log", "a")
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = Lines(self.process, stream=self.process.stderr)
        while True:
            line = lines.next()
            if line is None:
                self.process.kill()
                raise RuntimeError(f"mosquitto did not start on port {self.port}")
            log.write(line + "\n")
            if " running" in line:
                break
        # The rest of its log goes on to the file, so the pipe never fills.
        self.log = log
        self.relay = threading.Thread(target=self._relay, args=(lines,), daemon=True)
        self.relay.start()

    def _relay(self, lines):
        while True:
            line = lines.next(limit=24 * 3600)
            if line is None:
                return
            self.log.write(line + "\n")
            self.log.flush()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(TIMEOUT)
        self.relay.join(TIMEOUT)
        self.process.stderr.close()
        self.log.close()


class Subscriber:
    """mosquitto_sub on a pattern, each message as (retained, topic, payload); `options`
    are more of mosquitto_sub's (TLS, user)."""

    def __init__(self, broker, pattern, *options):
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", pattern,
             "-F", "%r %t %p", *options], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = Lines(self.process)

    def next(self, limit=TIMEOUT):
        line = self.lines.next(limit)
        if line is None:
            return None
        retained, topic, payload = (line.split(" ", 2) + [""])[:3]
        return retained == "1", topic, payload

    def expect(self, topic, accept=lambda payload: True, limit=TIMEOUT):
        """The first message on `topic` whose payload `accept`s, skipping others."""
        while True:
            message = self.next(limit)
            assert message is not None, f"no message on {topic}"
            if message[1] == topic and accept(message[2]):
                return message

    def collect(self, *topics, limit=TIMEOUT):
        """{topic: (retained, payload)} of the first message on each of `topics`, which
        may come in any order."""
        found = {}
        while len(found) < len(topics):
            message = self.next(limit)
            assert message is not None, f"no message on {set(topics) - set(found)}"
            if message[1] in topics and message[1] not in found:
                found[message[1]] = (message[0], message[2])
        return found

    def close(self):
        self.process.kill()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


def publish(broker, topic, payload):
    done = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                           "-t", topic, "-m", payload], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr


class Bridge:
    def __init__(self, host, broker, *options):
        self.log_path = host.root.parent / "vexa-mqtt.log"
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(
            [str(BIN_DIR / "vexa-mqtt"), "--broker", f"127.0.0.1:{broker.port}", "--host-name",
             HOST_NAME, *options], stdout=subprocess.DEVNULL, stderr=self.log,
            env=environment(host.root))

    def log_text(self):
        return self.log_path.read_text()

    def stop(self, how=signal.SIGTERM):
        self.process.send_signal(how)
        status = self.process.wait(TIMEOUT)
        self.log.close()
        return status


@pytest.fixture
def system():
    """Host, broker and helpers; everything stopped afterwards."""
    root = private_root()
    host = Host(root)
    broker = Broker(root.parent)
    started = []

    class System:
        pass

    s = System()
    s.host, s.broker, s.root = host, broker, root
    brokers = [broker]

    def another_broker(security):
        """A broker of its own configuration, in a folder of its own."""
        directory = root.parent / f"broker{len(brokers)}"
        directory.mkdir()
        b = Broker(directory, security=security)
        brokers.append(b)
        return b

    def bridge(*options, broker=broker):
        b = Bridge(host, broker, *options)
        started.append(b)
        return b

    def subscriber(pattern=f"vexa/{HOST_NAME}/#", *options, broker=broker):
        sub = Subscriber(broker, pattern, *options)
        started.append(sub)
        return sub

    s.another_broker, s.bridge, s.subscriber = another_broker, bridge, subscriber
    s.publish = lambda topic, payload: publish(broker, topic, payload)
    yield s
    for item in reversed(started):
        if isinstance(item, Bridge):
            if item.process.poll() is None:
                assert item.stop() == 0, item.log_text()
        else:
            item.close()
    for b in brokers:
        if b.process.poll() is None:
            b.stop()
    assert host.close() == 0
    remove_root(root)
