#!/usr/bin/python3
"""Checks a CRC-framed base object of the fingerprint application, given as
hex on stdin (an opened seal): the first 4 bytes must be zlib's CRC-32 of the
rest, most significant byte first. Prints the object's length, "crc-ok" or
"crc-bad", then the content as little-endian 16-bit words.

usage: open_sealed_object.py ... | check_crc_object.py
"""
import struct
import sys
import zlib


def main():
    data = bytes.fromhex(sys.stdin.read().strip())
    if len(data) < 4:
        print(len(data), "short")
        return
    content = data[4:]
    ok = data[:4] == zlib.crc32(content).to_bytes(4, "big")
    words = struct.unpack("<%dH" % (len(content) // 2), content[: len(content) // 2 * 2])
    print(len(data), "crc-ok" if ok else "crc-bad", " ".join(str(w) for w in words))


if __name__ == "__main__":
    main()
