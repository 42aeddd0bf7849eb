"""A client of the controller's link over TCP (the simulator's UART0) or a
serial port (a USB-serial adapter on the board's UART0, a pseudo-terminal).

Each call sends one request and waits, at most `timeout` seconds, for the
frame that answers it, and returns as soon as that frame is complete; a
reply that does not match the request raises BadReply, none at all raises
NoReply. Every wait ends by the timeout, the dropping of stale input before
a request included, whatever the other side sends: a peer that never falls
quiet gets NoReply too. Bytes are taken as they come through a small buffer;
a frame longer than frames.MAX_FRAME is dropped and the hunt for the reply
goes on.
"""
import socket
import time

from . import cli, frames

CHUNK = 64  # the most bytes taken from the line at once


class LinkError(Exception):
    """The connection failed or was closed."""


class NoReply(LinkError):
    """No complete reply within the timeout."""


def _serial_module():
    """pyserial, or a LinkError that says where to get it."""
    try:
        import serial
    except ImportError:
        raise LinkError(cli.missing_module_text("serial", "python3-serial")) \
            from None
    return serial


class _TcpTransport:
    def __init__(self, host, port, timeout):
        try:
            self._sock = socket.create_connection((host, port), timeout)
        except OSError as e:
            raise LinkError(f"{host}:{port}: {e.strerror or e}") from None
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.name = f"{host}:{port}"

    def write(self, data):
        try:
            self._sock.sendall(data)
        except OSError as e:
            raise LinkError(f"{self.name}: {e.strerror or e}") from None

    def read(self, wait):
        """Up to CHUNK bytes; b'' when nothing came within `wait` seconds."""
        self._sock.settimeout(max(wait, 0.001))
        try:
            data = self._sock.recv(CHUNK)
        except socket.timeout:
            return b""
        except OSError as e:
            raise LinkError(f"{self.name}: {e.strerror or e}") from None
        if not data:
            raise LinkError(f"{self.name}: connection closed")
        return data

    def discard(self, deadline):
        """Drops what is pending; False when bytes still came at
        `deadline` (time.monotonic())."""
        self._sock.settimeout(0)
        try:
            while time.monotonic() < deadline:
                if not self._sock.recv(CHUNK):
                    raise LinkError(f"{self.name}: connection closed")
            return False
        except (BlockingIOError, socket.timeout):
            return True
        except OSError as e:
            raise LinkError(f"{self.name}: {e.strerror or e}") from None

    def close(self):
        self._sock.close()


class _SerialTransport:
    def __init__(self, device, baudrate):
        serial = _serial_module()
        try:
            self._port = serial.Serial(device, baudrate=baudrate,
                                       bytesize=8, parity="N", stopbits=1,
                                       timeout=0, xonxoff=False,
                                       rtscts=False)
        except (serial.SerialException, OSError) as e:
            raise LinkError(f"{device}: {e}") from None
        self._error = serial.SerialException
        self.name = device

    def write(self, data):
        try:
            self._port.write(data)
            self._port.flush()
        except (self._error, OSError) as e:
            raise LinkError(f"{self.name}: {e}") from None

    def read(self, wait):
        """What has come, up to CHUNK bytes, once the first byte is there;
        b'' when nothing came within `wait` seconds. (pyserial's read(n)
        would wait its whole timeout for n bytes.)"""
        try:
            self._port.timeout = max(wait, 0.001)
            first = self._port.read(1)
            if not first:
                return b""
            more = min(self._port.in_waiting, CHUNK - 1)
            return first + (self._port.read(more) if more else b"")
        except (self._error, OSError) as e:
            raise LinkError(f"{self.name}: {e}") from None

    def discard(self, deadline):
        try:
            self._port.reset_input_buffer()
            while time.monotonic() < deadline:
                pending = min(self._port.in_waiting, CHUNK)
                if not pending:
                    return True
                self._port.read(pending)
            return False
        except (self._error, OSError) as e:
            raise LinkError(f"{self.name}: {e}") from None

    def close(self):
        self._port.close()


class Client:
    """The PC side of the link: read registers, write the start register.

    Use Client.tcp(host, port) or Client.serial(device); both are context
    managers that close the connection."""

    def __init__(self, transport, timeout=1.0):
        self._link = transport
        self.timeout = timeout

    @classmethod
    def tcp(cls, host, port, timeout=1.0):
        return cls(_TcpTransport(host, port, timeout), timeout)

    @classmethod
    def serial(cls, device, baudrate=9600, timeout=1.0):
        return cls(_SerialTransport(device, baudrate), timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._link.close()

    def _transact(self, request):
        deadline = time.monotonic() + self.timeout
        # A late reply to an earlier request must not pass for this one.
        if not self._link.discard(deadline):
            raise NoReply(f"{self._link.name}: the line never fell quiet "
                          f"within {self.timeout} s; {request!r} not sent")
        self._link.write(request)
        collector = frames.FrameCollector()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise NoReply(f"{self._link.name}: no reply to "
                              f"{request!r} within {self.timeout} s")
            for byte in self._link.read(left):
                try:
                    frame = collector.feed(byte)
                except frames.BadReply:
                    continue  # too long for a reply: dropped
                if frame is not None:
                    return frame

    def read(self, register):
        """The value of read register `register` (X, Y, Z, LINE or a number
        0..255): its low 8 bits, 0..255."""
        return frames.check_read_reply(
            self._transact(frames.read_request(register)))

    def read_line(self):
        return self.read(frames.LINE)

    def read_position(self):
        """(x, y, z), each the low 8 bits of the controller's value."""
        return tuple(self.read(r) for r in (frames.X, frames.Y, frames.Z))

    def write(self, register, value):
        """Writes `value` (0..255) to write register `register`; returns the
        result byte of the reply."""
        return frames.check_write_reply(
            self._transact(frames.write_request(register, value)), register)

    def start(self, value=1):
        """Starts the stored trajectory program from its first line."""
        return self.write(frames.START, value)
