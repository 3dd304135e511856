#!/usr/bin/env python3
"""Reads a FIDO user-verification token (hex on the command line) as the
normal world's relying party would: u16 tag, u16 length (little-endian),
then the value. Prints one line per item, "tag length value-hex", and the
total length; exits 1 when an item runs past the end."""
import struct
import sys

data = bytes.fromhex(sys.argv[1])
at = 0
while at < len(data):
    if at + 4 > len(data):
        sys.exit(1)
    tag, length = struct.unpack_from("<HH", data, at)
    value = data[at + 4:at + 4 + length]
    if len(value) != length:
        sys.exit(1)
    print("%04x %d %s" % (tag, length, value.hex()))
    at += 4 + length
print("total %d" % at)
