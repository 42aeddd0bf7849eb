"""Frames of the controller's Modbus ASCII dialect.

A frame runs from a colon to CR LF and carries bytes as pairs of upper-case
hexadecimal characters. The last pair before CR LF is the LRC: the two's
complement of the 8-bit sum of the character codes between the colon and
the LRC (of the characters, not of the bytes they encode). Register values
travel as one byte, the low 8 bits of the controller's value.
"""

SLAVE = 0x01
READ_REGISTER = 0x03
WRITE_REGISTER = 0x06

# Read registers.
X = 0
Y = 1
Z = 2
LINE = 3
# Write register (a numbering of its own).
START = 0

READ_REPLY_LENGTH = 13   # :010301vvLL CR LF
WRITE_REPLY_LENGTH = 15  # :010601rrvvLL CR LF
MAX_FRAME = 513          # longest frame collected without CR LF


class BadReply(Exception):
    """A reply that is not the answer to the request."""


def lrc(chars):
    """The LRC of this link over the characters `chars` (str or bytes)."""
    data = chars.encode("ascii") if isinstance(chars, str) else bytes(chars)
    return (-sum(data)) & 0xFF


def _frame(body):
    return f":{body}{lrc(body):02X}\r\n".encode("ascii")


def _byte(value, what):
    if not 0 <= value <= 0xFF:
        raise ValueError(f"{what} {value} is not a byte (0..255)")
    return value


def read_request(register, slave=SLAVE):
    """Read one register: ':' slave '03' '00' reg '0001' LRC CR LF."""
    _byte(register, "register")
    return _frame(f"{_byte(slave, 'slave'):02X}03"
                  f"00{register:02X}0001")


def write_request(register, value, slave=SLAVE):
    """Write one register: ':' slave '06' '00' reg value LRC CR LF."""
    _byte(register, "register")
    _byte(value, "value")
    return _frame(f"{_byte(slave, 'slave'):02X}06"
                  f"00{register:02X}{value:02X}")


def _check(frame, length, function):
    if len(frame) != length:
        raise BadReply(f"reply {frame!r}: {len(frame)} characters, "
                       f"expected {length}")
    if frame[:1] != b":" or frame[-2:] != b"\r\n":
        raise BadReply(f"reply {frame!r}: not framed by ':' and CR LF")
    body = frame[1:-2]
    try:
        data = bytes.fromhex(body.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        raise BadReply(f"reply {frame!r}: not hexadecimal") from None
    if lrc(body[:-2]) != data[-1]:
        raise BadReply(f"reply {frame!r}: LRC {data[-1]:02X}, "
                       f"the characters give {lrc(body[:-2]):02X}")
    if data[0] != SLAVE:
        raise BadReply(f"reply {frame!r}: from slave {data[0]:02X}")
    if data[1] != function:
        raise BadReply(f"reply {frame!r}: function {data[1]:02X}, "
                       f"expected {function:02X}")
    return data


def check_read_reply(frame):
    """The register value (0..255) of a read reply; BadReply otherwise."""
    data = _check(bytes(frame), READ_REPLY_LENGTH, READ_REGISTER)
    if data[2] != 1:
        raise BadReply(f"reply {bytes(frame)!r}: {data[2]} data bytes, "
                       "expected 1")
    return data[3]


def check_write_reply(frame, register):
    """The result byte of a write reply to `register`; BadReply otherwise."""
    data = _check(bytes(frame), WRITE_REPLY_LENGTH, WRITE_REGISTER)
    if data[3] != register:
        raise BadReply(f"reply {bytes(frame)!r}: register {data[3]}, "
                       f"expected {register}")
    return data[4]


class FrameCollector:
    """Collects one frame from a stream of bytes. Bytes before a colon are
    skipped; a colon starts the frame afresh; the frame ends at an LF that
    follows a CR. At most MAX_FRAME bytes are kept."""

    def __init__(self):
        self._frame = bytearray()
        self._hunting = True

    def feed(self, byte):
        """Takes one byte (an int). Returns the complete frame, or None.
        Raises BadReply when MAX_FRAME bytes came without CR LF."""
        if byte == 0x3A:  # ':'
            self._frame = bytearray(b":")
            self._hunting = False
            return None
        if self._hunting:
            return None
        self._frame.append(byte)
        if byte == 0x0A and self._frame[-2:-1] == b"\r":
            frame = bytes(self._frame)
            self.reset()
            return frame
        if len(self._frame) >= MAX_FRAME:
            self.reset()
            raise BadReply(f"no CR LF within {MAX_FRAME} characters")
        return None

    def reset(self):
        self._frame = bytearray()
        self._hunting = True
