"""The client against a scripted peer: replies paired with their request,
late and malformed replies refused, a silent or closed peer reported."""
import socket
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
