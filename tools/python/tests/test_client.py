"""The client against a scripted peer: replies paired with their request,
late and malformed replies refused, a silent or closed peer reported."""
import os
import socket
import sys
import threading

import pytest

from veltor import BadReply, Client, LinkError, NoReply
from veltor import frames


class Peer:
    """A one-connection TCP peer that answers each request from a script:
    request bytes -> bytes to send back (possibly in pieces)."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        with conn:
            buffer = b""
            while self.answers:
                data = conn.recv(64)
                if not data:
                    return
                buffer += data
                while b"\r\n" in buffer and self.answers:
                    request, buffer = buffer.split(b"\r\n", 1)
                    self.requests.append(request + b"\r\n")
                    answer = self.answers.pop(0)
                    if answer is None:
                        return  # close the connection
                    for piece in answer:
                        conn.sendall(piece)

    def close(self):
        self.thread.join(5)
        self.server.close()


@pytest.fixture
def peer():
    peers = []

    def make(*answers):
        p = Peer(answers)
        peers.append(p)
        return p
    yield make
    for p in peers:
        p.close()


def test_reads_and_starts(peer):
    p = peer([b"got ff\r\n:01030105", b"76\r\n"],
             [b":010601000117\r\n"],
             [b":010301007B\r\n", b":010301007B\r\n", b":010301007B\r\n"])
    with Client.tcp("127.0.0.1", p.port) as link:
        assert link.read_line() == 5
        assert link.start() == 1
        assert link.read(frames.X) == 0
    assert p.requests == [b":010300030001B8\r\n", b":010600000118\r\n",
                          b":010300000001BB\r\n"]


def test_malformed_reply_is_refused(peer):
    p = peer([b":0103010577\r\n"], [b":010601000117\r\n"])
    with Client.tcp("127.0.0.1", p.port) as link:
        with pytest.raises(BadReply, match="LRC"):
            link.read_line()
        # A write reply to a read request is not its answer.
        with pytest.raises(BadReply):
            link.read_line()


def test_no_reply_and_a_late_one(peer):
    p = peer([b""], [b":0103010675\r\n:0103010774\r\n"])
    with Client.tcp("127.0.0.1", p.port, timeout=0.3) as link:
        with pytest.raises(NoReply, match="no reply"):
            link.read_line()
        assert link.read_line() == 6


def test_closed_connection(peer):
    p = peer(None)
    with Client.tcp("127.0.0.1", p.port) as link:
        with pytest.raises(LinkError, match="closed"):
            link.read_line()


def test_nobody_listening():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(LinkError):
        Client.tcp("127.0.0.1", port)


class SerialPeer:
    """The controller's end of a pseudo-terminal pair: answers the first
    request with `reply`, then holds the line open. A client that waits for
    more than the reply is let go after `grace` seconds by filler bytes,
    and that is recorded."""

    def __init__(self, reply, grace=20.0):
        import tty
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(slave)
        self.device = os.ttyname(slave)
        self._slave = slave
        self.reply = reply
        self.grace = grace
        self.answered = threading.Event()
        self.filled = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        request = b""
        while not request.endswith(b"\r\n"):
            request += os.read(self.master, 64)
        os.write(self.master, self.reply)
        if not self.answered.wait(self.grace):
            self.filled = True
            os.write(self.master, b"\0" * 64)

    def close(self):
        self.thread.join(self.grace + 5)
        os.close(self.master)
        os.close(self._slave)


def test_serial_reply_returns_when_its_frame_is_complete():
    pytest.importorskip("serial")
    p = SerialPeer(b":0103010576\r\n")
    try:
        with Client.serial(p.device, timeout=600) as link:
            assert link.read_line() == 5
            p.answered.set()
    finally:
        p.close()
    # The read did not wait for more bytes than the reply.
    assert not p.filled


class NoisyPeer:
    """A TCP peer that sends without pause and never answers: stray bytes,
    and colons that start frames longer than any reply. It stops when the
    client goes away, or after `limit` bytes (recorded as `outlasted`)."""

    NOISE = (b"noise \x00\xff\r\n" * 20 + b":0103" + b"7" * 600) * 4

    def __init__(self, limit=200_000_000):
        self.limit = limit
        self.outlasted = False
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        sent = 0
        with conn:
            try:
                while sent < self.limit:
                    conn.sendall(self.NOISE)
                    sent += len(self.NOISE)
                self.outlasted = True
            except OSError:
                pass  # the client closed the connection

    def close(self):
        self.thread.join(600)
        self.server.close()


@pytest.mark.parametrize("head_start", [False, True],
                         ids=["noise from the start",
                              "noise pending before the request"])
def test_peer_that_never_stops_sending_gets_no_reply(head_start):
    p = NoisyPeer()
    try:
        with Client.tcp("127.0.0.1", p.port, timeout=0.5) as link:
            if head_start:
                link._link.read(0.5)  # the noise is flowing
            with pytest.raises(NoReply):
                link.read_line()
    finally:
        p.close()
    assert not p.outlasted  # the client gave up first


def test_serial_without_pyserial_names_the_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "serial", None)  # import fails
    with pytest.raises(LinkError) as e:
        Client.serial("/dev/null")
    message = str(e.value)
    assert "'serial'" in message
    assert "python3-serial" in message
    assert "\n" not in message
