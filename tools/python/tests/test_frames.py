"""The dialect's frames: LRC over the characters, requests, replies."""
import pytest

from veltor import frames
from veltor.frames import BadReply, FrameCollector


@pytest.mark.parametrize("chars,expected", [
    ("0103", 0x3C),            # the sum of the codes 0x30 0x31 0x30 0x33
    ("0106000001", 0x18),      # start
    ("010300030001", 0xB8),    # read line
    ("01030105", 0x76),        # reply: line 5
    ("", 0x00),
    (b"\xff\x01", 0x00),
])
def test_lrc_is_over_the_characters(chars, expected):
    assert frames.lrc(chars) == expected


def test_requests_as_the_controller_takes_them():
    assert frames.write_request(frames.START, 1) == b":010600000118\r\n"
    assert frames.read_request(frames.LINE) == b":010300030001B8\r\n"
    assert frames.read_request(frames.X) == b":010300000001BB\r\n"
    assert frames.read_request(255) == b":010300FF00018F\r\n"
    with pytest.raises(ValueError):
        frames.read_request(256)
    with pytest.raises(ValueError):
        frames.write_request(0, -1)


@pytest.mark.parametrize("frame,value", [
    (b":0103010576\r\n", 5),
    (b":010301007B\r\n", 0),
    (b":010301FF4F\r\n", 255),
    (b":010301ff0F\r\n", 255),  # lower-case hex is hex
])
def test_read_reply_value(frame, value):
    assert frames.check_read_reply(frame) == value


@pytest.mark.parametrize("frame,reason", [
    (b":0103010577\r\n", "LRC 77"),
    (b":010301057\r\n", "12 characters"),
    (b"x0103010576\r\n", "not framed"),
    (b":0103010576\n\r", "not framed"),
    (b":01030G0576\r\n", "not hexadecimal"),
    (b":0203010575\r\n", "from slave 02"),
    (b":018301056E\r\n", "function 83"),
    (b":0103020575\r\n", "2 data bytes"),
])
def test_read_reply_refused(frame, reason):
    with pytest.raises(BadReply, match=reason):
        frames.check_read_reply(frame)


def test_write_reply():
    assert frames.check_write_reply(b":010601000117\r\n", frames.START) == 1
    with pytest.raises(BadReply, match="register 0, expected 1"):
        frames.check_write_reply(b":010601000117\r\n", 1)
    with pytest.raises(BadReply, match="function 03"):
        frames.check_write_reply(b":01030100001B\r\n", 0)


def feed_all(collector, data):
    out = []
    for byte in data:
        frame = collector.feed(byte)
        if frame is not None:
            out.append(frame)
    return out


def test_collector_skips_noise_and_restarts_at_a_colon():
    c = FrameCollector()
    data = b"got ff\n:01:0103010576\r\nnoise\r\n:010601000117\r\n"
    assert feed_all(c, data) == [b":0103010576\r\n", b":010601000117\r\n"]
    # CR alone or LF alone does not end a frame.
    assert feed_all(c, b":01\n03\r01\r\n") == [b":01\n03\r01\r\n"]


def test_collector_bounds_a_frame_without_end():
    c = FrameCollector()
    with pytest.raises(BadReply, match="no CR LF"):
        feed_all(c, b":" + b"0" * frames.MAX_FRAME)
    assert feed_all(c, b":0103010576\r\n") == [b":0103010576\r\n"]
