#!/usr/bin/env python3
"""Reads a 48-byte bad-point result (hex) in the kavro or qarnel layout and
prints its fields as name=value lines."""
import struct
import sys

LAYOUTS = {
    # bad_count, max_cluster, max_strong_cluster, reserved, gradient_energy,
    # reserved, spot_flag, line_flag, reserved (10), bad_map, reserved (16)
    "kavro": ("<HHHHIHHH10sI16s",
              ["bad_count", "max_cluster", "max_strong_cluster", None, "gradient_energy",
               None, "spot_flag", "line_flag", None, "bad_map", None]),
    # mean_diff, reserved (6), mean_noise, qarnel_bad_count, weak_cluster,
    # strong_cluster, gradient_energy, line_flag, reserved (3), tilt,
    # max_local_tilt, reserved (4)
    "qarnel": ("<H6sdIIIIB3sff4s",
               ["mean_diff", None, "mean_noise", "qarnel_bad_count", "weak_cluster", "strong_cluster",
                "gradient_energy", "line_flag", None, "tilt", "max_local_tilt", None]),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in LAYOUTS:
        sys.exit("usage: parse_bad_point_result.py kavro|qarnel HEX48")
    fmt, names = LAYOUTS[sys.argv[1]]
    data = bytes.fromhex(sys.argv[2])
    if len(data) != 48 or struct.calcsize(fmt) != 48:
        sys.exit("a result has 48 bytes")
    for name, value in zip(names, struct.unpack(fmt, data)):
        if name is not None:
            print(f"{name}={value!r}")


if __name__ == "__main__":
    main()
