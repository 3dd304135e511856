#!/usr/bin/env python3
"""The fingerprint application on each of the eight sensor variants, one
boot each: the first boot of a data directory picks the variant (`tee-sim
run --sensor V`) and `tee-sim fp init` brings that sensor up.
Checked here with struct and the `cryptography` package against the
configuration defaults and the geometry of each chip type:

- DETECT_SENSOR's 172-byte record: the chip type, byte 20 = 0, the four
  type-dependent defaults at 76, 84, 126 and 128, byte 124 cleared;
- INIT: rows, columns and navigation rows (words at 60-71), byte 58 = 0
  (the kavro layout), an OTP copy that is the chip's OTP enciphered with
  AES-128-ECB under its own first 16 bytes;
- INIT_FINISHED: orientation 270, the base cycle's operation 7.

    fp_ta_sensors_test.py TEE_SIM"""
import os
import struct
import tempfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from cli_support import Run, check, phone_environment, tee_sim
import fp_phone_support as fps
from fp_ta_support import chip_otp

# variant: chip type, rows, columns, navigation rows.
SENSORS = {
    "e": (7, 64, 176, 64),
    "f": (8, 88, 108, 88),
    "fn": (9, 88, 108, 108),
    "g": (12, 54, 176, 54),
    "h": (14, 64, 80, 64),
    "j": (13, 64, 120, 64),
    "k": (10, 80, 80, 80),
    "l": (11, 112, 132, 132),
}


def type_defaults(chip_type):
    """Bytes 76, 84 (u32) and 126, 128 (u16) of the configuration record."""
    word76, word84 = (75, 20) if chip_type == 14 else (65, 15)
    limits = {10: (400, 200), 14: (300, 150)}.get(chip_type, (600, 300))
    return word76, word84, limits


def field(out, name):
    lines = [l[len(name) + 2:] for l in out.splitlines() if l.startswith(name + ": ")]
    check(len(lines) == 1, "one '%s' line: %s" % (name, out))
    return lines[0]


def ecb_decrypt(key, data):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return d.update(data) + d.finalize()


def check_sensor(tmp, variant):
    chip_type, rows, cols, nav_rows = SENSORS[variant]
    data = os.path.join(tmp, variant)
    run = Run(data, "--sensor", variant)
    try:
        check(run.wait_for("serving normal-world clients on", 60), "sensor %s: the phone runs: %s" % (variant, run.console()))
        console = run.console()
        check("FP TA build at 2017-05-22_12:03:17" in console and "VESK fp server start success." in console,
              "sensor %s: the application's start lines: %s" % (variant, console))
        rc, out = tee_sim(data, "fp", "init", timeout=60)
        check(rc == 0, "sensor %s: fp init: %s" % (variant, out))
        rec = bytes.fromhex(field(out, "configuration record").replace(" ", ""))
        check(len(rec) == 172, "sensor %s: a 172-byte record" % variant)
        check(struct.unpack_from("<I", rec, 0)[0] == chip_type, "sensor %s: chip type %d: %s" % (variant, chip_type, out))
        word76, word84, limits = type_defaults(chip_type)
        check(rec[20] == 0 and rec[124] == 0, "sensor %s: bytes 20 and 124: %s" % (variant, out))
        check(struct.unpack_from("<II", rec, 76)[0] == word76 and struct.unpack_from("<I", rec, 84)[0] == word84,
              "sensor %s: bytes 76 and 84: %s" % (variant, out))
        check(struct.unpack_from("<HH", rec, 126) == limits, "sensor %s: bytes 126 and 128: %s" % (variant, out))

        geometry = [int(v) for v in field(out, "geometry").split()]
        check(geometry[:3] == [rows, cols, nav_rows], "sensor %s: geometry %s" % (variant, geometry))
        if variant == "f":  # the one variant whose navigation frame keeps the table's width
            check(geometry[3] == 108, "sensor f: navigation columns %s" % geometry)
        check(field(out, "geometry byte 44") == "0", "sensor %s: byte 58: %s" % (variant, out))
        vendor = bytes.fromhex(field(out, "vendor id"))
        check(len(vendor) == 16, "sensor %s: a 16-byte vendor id" % variant)

        otp = chip_otp(data)
        copy = open(os.path.join(data, "nw", "fp_hal_otp"), "rb").read()
        check(len(copy) == 32 and copy != otp and ecb_decrypt(otp[:16], copy) == otp,
              "sensor %s: the OTP copy is the chip's, enciphered: %s" % (variant, out))
        check((os.stat(os.path.join(data, "nw", "fp_hal_otp")).st_mode & 0o777) == 0o600, "OTP copy mode 0600")

        check(field(out, "orientation").split()[0] == "270", "sensor %s: orientation: %s" % (variant, out))
        tail = out[out.index("INIT_FINISHED"):]
        check("operation: 7 OPERATION_NAV_BASE" in tail, "sensor %s: the base cycle starts: %s" % (variant, out))
        check(run.up(), "sensor %s: the phone still runs: %s" % (variant, run.console()))
    finally:
        fps.stop(run)
    check(run.proc.returncode == 0, "sensor %s: the phone stops cleanly: %s" % (variant, run.console()))


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-fp-sensors-") as tmp:
        for variant in SENSORS:
            check_sensor(tmp, variant)
    print("fp ta sensors ok")


main()
