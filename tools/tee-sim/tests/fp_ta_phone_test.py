#!/usr/bin/env python3
"""The fingerprint application in the whole phone, through `tee-sim fp`: the
queries and user commands, unknown classes and categories, the bounds of a
main command's length, the test category without the engineering switch,
and the sensor bring-up. Each reply's bytes are read here with struct.

    fp_ta_phone_test.py TEE_SIM"""
import os
import struct
import tempfile

from cli_support import Run, check, phone_environment, tee_sim

HEAD = 56


def fp(data, *args):
    return tee_sim(data, "fp", *args, timeout=60)


def main():
    phone_environment()
    tmp = tempfile.mkdtemp(prefix="tee-sim-fp-ta-")
    data = os.path.join(tmp, "phone")
    run = Run(data)
    try:
        check(run.wait_for("serving normal-world clients on", 120), "the phone boots with the fingerprint application: " + run.console())

        rc, out = fp(data, "query", "--class", "1", "--id", "133")
        check(rc == 0 and "version: 2017052212" in out, "query (1, 133): " + out)
        rc, out = fp(data, "user", "--command", "102")
        check(rc == 0 and "value: 2017052212" in out, "user 102: " + out)
        rc, out = fp(data, "query", "--class", "2", "--id", "150")
        check("version text: Kavro-F-Series_V1.0.09.170215" in out, "query (2, 150): " + out)
        model = [l for l in out.splitlines() if l.startswith("model: ")]
        check(len(model) == 1 and len(model[0]) == len("model: ") + 6, "model name of 6 characters: " + out)
        rc, out = fp(data, "user", "--command", "104")
        check(rc == 0 and "shared memory: 1024 bytes of 0x55 back" in out, "user 104: " + out)

        # Byte 10 of the pattern cleared: the line naming it reaches the log ring.
        broken = bytearray(b"\xaa" * 1030)
        broken[10] = 0
        bad = os.path.join(tmp, "broken")
        open(bad, "wb").write(bytes(broken))
        rc, out = fp(data, "send", "--category", "2", "--command", "104", "--payload", bad)
        check(run.wait_for("hal to ta share memory failed. buf[10] = 0x00", 20), "index-10 line: " + run.console())

        # Unknown class and category: the data comes back as it went.
        pattern = bytes((i * 7 + 3) & 0xFF for i in range(200))
        src, dst = os.path.join(tmp, "pattern"), os.path.join(tmp, "back")
        open(src, "wb").write(pattern)
        for category in ("0", "7"):
            rc, out = fp(data, "send", "--category", category, "--command", "0", "--class", "1", "--id", "131",
                         "--payload", src, "--out", dst)
            back = open(dst, "rb").read()
            check(rc == 0 and back[16:] == pattern, "category %s, class 1 id 131 changes nothing: %s" % (category, out))
            check("category %s " % category in out, "header kept: " + out)

        # Ids without a handler: 1068, the payload head filled.
        for command in ("1067", "1071"):
            rc, out = fp(data, "send", "--category", "1", "--command", command, "--length", "72", "--out", dst)
            back = open(dst, "rb").read()
            mode, operation, result = struct.unpack_from("<3I", back, 16 + 4)
            check(rc == 1 and result == 1068 and operation == 45, "id %s: %s" % (command, out))

        # Length 71 leaves the payload as sent; 72 gets the head.
        open(src, "wb").write(b"\xcd" * 55)
        rc, out = fp(data, "send", "--category", "1", "--command", "1002", "--payload", src, "--out", dst)
        back = open(dst, "rb").read()
        check(back[16:71] == b"\xcd" * 55, "length 71 leaves the payload untouched: " + out)
        rc, out = fp(data, "send", "--category", "1", "--command", "1002", "--length", "72", "--out", dst)
        check(rc == 0 and "result: 0 PV_SUCCESS" in out, "length 72 gets the head: " + out)

        # The test category without the engineering switch.
        rc, out = fp(data, "send", "--category", "3", "--command", "1024", "--length", "72")
        check(rc == 1 and "result: 1068" in out, "test command without the switch: " + out)

        # Sensor bring-up of the phone's sensor (variant h, chip type 14).
        rc, out = fp(data, "init")
        check("DETECT_SENSOR" in out and "INIT" in out, "fp init: " + out)
        record = [l for l in out.splitlines() if l.startswith("configuration record: ")]
        check(record, "the configuration record is printed: " + out)
        rec = bytes.fromhex(record[0].split(": ", 1)[1].replace(" ", ""))
        check(len(rec) == 172 and struct.unpack_from("<I", rec, 0)[0] == 14, "chip type 14: " + out)
        check(struct.unpack_from("<I", rec, 20)[0] == 0 and struct.unpack_from("<I", rec, 76)[0] == 75
              and struct.unpack_from("<I", rec, 84)[0] == 20, "type 14 defaults: " + out)
        check(struct.unpack_from("<HH", rec, 126) == (300, 150), "type 14 limits: " + out)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        if run.up():
            run.proc.send_signal(2)
            run.proc.wait(timeout=60)
    print("fp ta phone ok")


main()
