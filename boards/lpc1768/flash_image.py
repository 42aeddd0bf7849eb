#!/usr/bin/env python3
"""Writes the image as it is programmed into the LPC1768's flash.

usage: flash_image.py IMAGE.bin OUT.bin OUT.hex

IMAGE.bin is the linked image from flash address 0 (objcopy -O binary).
The LPC17xx boot loader starts the user code only when the first eight
words of the vector table sum to zero (modulo 2^32); word 7, a reserved
entry, is set so that they do. The linked ELF keeps 0 there. OUT.bin is
the image with that word set, OUT.hex the same in Intel HEX from address 0.
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools/python"))
from veltor import cli  # noqa: E402

PROGRAM = "flash_image.py"

CHECKSUM_WORD = 7


def with_checksum(image):
    if len(image) < 32:
        raise ValueError("image shorter than the eight words of the "
                         "vector table")
    words = list(struct.unpack_from("<8I", image))
    words[CHECKSUM_WORD] = (-sum(words[:CHECKSUM_WORD])) & 0xFFFFFFFF
    return struct.pack("<8I", *words) + image[32:]


def intel_hex(data, base=0):
    def record(kind, address, payload):
        body = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF,
                      kind]) + payload
        return ":%s%02X" % (body.hex().upper(), (-sum(body)) & 0xFF)

    lines = []
    upper = None
    for offset in range(0, len(data), 16):
        address = base + offset
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(record(4, 0, struct.pack(">H", upper)))
        lines.append(record(0, address & 0xFFFF, data[offset:offset + 16]))
    lines.append(record(1, 0, b""))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = cli.ArgumentParser(
        PROGRAM, description="Write the image as it is programmed into the "
        "LPC1768's flash: the vector table's checksum word set, as binary "
        "and as Intel HEX.",
        epilog="exit status: 0 written, 1 an unreadable or too short image "
        "or an unwritable output, 2 bad usage")
    parser.add_argument("image", help="IMAGE.bin (objcopy -O binary)")
    parser.add_argument("bin", help="OUT.bin")
    parser.add_argument("hex", help="OUT.hex")
    args = parser.parse_args(argv)
    try:
        with open(args.image, "rb") as f:
            image = f.read()
        flash = with_checksum(image)
        with open(args.bin, "wb") as f:
            f.write(flash)
        with open(args.hex, "w") as f:
            f.write(intel_hex(flash))
    except (OSError, ValueError) as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
