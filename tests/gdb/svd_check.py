#!/usr/bin/env python3
"""The generated SVD file as tools read it: well-formed XML (xmllint), and
the structure an SVD reader relies on (python's XML parser): one device,
peripherals at distinct bases, registers inside their block with valid
access, alternates at the offset of the register they stand in for, fields
inside 32 bits and not overlapping.

Usage: svd_check.py --xmllint PROGRAM FILE.svd
"""
import argparse
import subprocess
import sys
import xml.etree.ElementTree as ET

ACCESS = {"read-only", "write-only", "read-write"}


def number(text):
    return int(text, 0)


def check(root):
    failures = []
    if root.tag != "device" or root.get("schemaVersion") is None:
        failures.append("not an SVD device")
    for tag in ("name", "version", "description", "addressUnitBits", "width"):
        if root.find(tag) is None:
            failures.append("device without <%s>" % tag)
    bases = set()
    peripherals = root.findall("peripherals/peripheral")
    if not peripherals:
        failures.append("no peripherals")
    for p in peripherals:
        name = p.findtext("name")
        base = number(p.findtext("baseAddress"))
        if base in bases:
            failures.append("%s: base 0x%x taken twice" % (name, base))
        bases.add(base)
        size = number(p.findtext("addressBlock/size"))
        offsets = {}
        registers = p.findall("registers/register")
        if not registers:
            failures.append("%s: no registers" % name)
        for r in registers:
            rname = r.findtext("name")
            offset = number(r.findtext("addressOffset"))
            where = "%s.%s" % (name, rname)
            if not 0 <= offset < size:
                failures.append("%s: offset 0x%x outside the block" % (where, offset))
            if r.findtext("access") not in ACCESS:
                failures.append("%s: access %r" % (where, r.findtext("access")))
            if rname in offsets:
                failures.append("%s: named twice" % where)
            offsets[rname] = offset
            used = 0
            for f in r.findall("fields/field"):
                lsb = int(f.findtext("bitOffset"))
                width = int(f.findtext("bitWidth"))
                mask = ((1 << width) - 1) << lsb
                if width < 1 or lsb + width > 32:
                    failures.append("%s.%s: bits %d+%d" % (where, f.findtext("name"), lsb, width))
                if used & mask:
                    failures.append("%s.%s overlaps" % (where, f.findtext("name")))
                used |= mask
                if f.findtext("access") not in ACCESS:
                    failures.append("%s.%s: access" % (where, f.findtext("name")))
        for r in registers:
            alt = r.findtext("alternateRegister")
            if alt is not None and offsets.get(alt) != number(r.findtext("addressOffset")):
                failures.append("%s.%s: alternate of %s at another offset"
                                % (name, r.findtext("name"), alt))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xmllint", required=True)
    parser.add_argument("svd")
    args = parser.parse_args()
    lint = subprocess.run([args.xmllint, "--noout", args.svd], capture_output=True, text=True)
    failures = []
    if lint.returncode != 0:
        failures.append("xmllint: " + lint.stderr.strip())
    else:
        failures += check(ET.parse(args.svd).getroot())
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: %s" % args.svd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
