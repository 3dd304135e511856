#!/usr/bin/env python3
"""Independent parser of the adapter's records (struct and zlib only).

  check_records.py finger FILE ID WEIGHT GROUP
  check_records.py calibration FILE N SENSOR_ID FRAME_NUM
  check_records.py dump FILE QUALITY AREA FRAME_NUM

Exits 0 when the record parses and holds the expected values, else prints
the first difference and exits 1.
"""
import struct
import sys
import zlib


def fail(why):
    print("check_records: " + why)
    sys.exit(1)


def expect(cond, why):
    if not cond:
        fail(why)


def crc_head(data):
    expect(data[0] == 0xF0, "token F0 missing")
    (stored,) = struct.unpack(">I", data[1:5])
    expect(stored == zlib.crc32(data[5:]) & 0xFFFFFFFF, "big-endian CRC over bytes 5..L-1 differs")


def finger(data, fid, weight, group):
    crc_head(data)
    expect(data[5] == 0xF1 and data[10] == 0xF2 and data[15] == 0xF3, "tokens F1-F3")
    got = struct.unpack("<III", data[6:10] + data[11:15] + data[16:20])
    expect(got == (fid, weight, group), "id/weight/group %r" % (got,))
    at = 20
    for token in (0xF4, 0xF5):
        if data[at] == token:
            at += 9
    stream = data[at:]
    expect(stream[0] == 0x87, "template token 0x87")
    (crc, marker, length) = struct.unpack("<IBI", stream[1:10])
    body = stream[10:10 + length]
    expect(len(body) == length, "template stream shorter than its length")
    expect(crc == zlib.crc32(body) & 0xFFFFFFFF, "template stream's little-endian CRC differs")
    rest = stream[10 + length:]
    expect(rest == bytes(18), "18 zero bytes after the template (found %d bytes)" % len(rest))


def calibration(data, n, sensor_id, frame_num):
    expect(len(data) == 4 * n + 128, "length %d, not 4N + 128" % len(data))
    crc_head(data)
    tokens = {5: 0xF1, 70: 0xF2, 87: 0xF3, 104: 0xF4, 121: 0xF5, 126: 0xF6, 127 + 2 * n: 0xF7}
    for at, token in tokens.items():
        expect(data[at] == token, "token %02X at %d" % (token, at))
    expect(data[6:70] == b"Preprocess_v_1.01.01".ljust(64, b"\0"), "preprocess version field")
    expect(data[71:87] == sensor_id.encode().ljust(16, b"\0"), "sensor id")
    (frames,) = struct.unpack("<I", data[122:126])
    expect(frames == frame_num, "frame_num %d" % frames)
    kr = struct.unpack("<%dH" % n, data[127:127 + 2 * n])
    base = struct.unpack("<%dH" % n, data[128 + 2 * n:128 + 4 * n])
    expect(len(kr) == n and len(base) == n, "kr and b sizes")
    expect(sum(base) / n > 1000, "b holds a captured base")


def dump(data, quality, area, frame_num):
    expect(data[155314:155334] == b"Preprocess_v_1.01.01" and data[155334] == 0, "version text")
    expect(data[155410:155418] == b"sensor-1", "sensor id")
    (frames,) = struct.unpack_from("<I", data, 155428)
    expect(frames == frame_num, "frame_num %d" % frames)
    base = struct.unpack_from("<14784H", data, 185000)
    expect(min(base[:1000]) > 0, "b array")
    got = struct.unpack_from("<ii", data, 273708)
    expect(got == (quality, area), "quality/area %r" % (got,))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    args = sys.argv[3:]
    if kind == "finger":
        finger(data, int(args[0]), int(args[1]), int(args[2]))
    elif kind == "calibration":
        calibration(data, int(args[0]), args[1], int(args[2]))
    elif kind == "dump":
        dump(data, int(args[0]), int(args[1]), int(args[2]))
    else:
        fail("unknown kind " + kind)


if __name__ == "__main__":
    main()
