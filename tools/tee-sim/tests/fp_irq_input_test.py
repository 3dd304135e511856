#!/usr/bin/env python3
"""The IRQ command's bad input through the whole phone with the fingerprint
application: step 0 and a step above 7 answer 0 and run nothing, a command
shorter than its fields is refused with 1003. Each reply's payload is read
here with struct.

    fp_irq_input_test.py TEE_SIM"""
import os
import struct

import fp_phone_support as fps
from cli_support import check, phone_environment, scratch_dir

PAYLOAD = 179004
DATA = 16 + PAYLOAD
STEP_AT, TYPE_AT, OPERATION_AT = 179000, 56, 60


def irq(data, tmp, step, length=DATA):
    payload = bytearray(PAYLOAD)
    struct.pack_into("<I", payload, STEP_AT, step)
    struct.pack_into("<I", payload, OPERATION_AT, 0xA5A5A5A5)
    src, dst = os.path.join(tmp, "irq-in"), os.path.join(tmp, "irq-out")
    open(src, "wb").write(bytes(payload))
    rc, out = fps.fp(data, "send", "--category", "1", "--command", "1016", "--payload", src, "--length",
                     str(length), "--out", dst)
    back = open(dst, "rb").read()
    result = struct.unpack_from("<I", back, 16 + 12)[0]
    return rc, out, back, result


def main():
    phone_environment()
    tmp = scratch_dir("tee-sim-fp-irq-")
    data, run = fps.new_phone(tmp)
    try:
        for step in (0, 8):
            rc, out, back, result = irq(data, tmp, step)
            check(rc == 0 and result == 0, "step %d answers 0: %s" % (step, out))
            kind, operation = struct.unpack_from("<II", back, 16 + TYPE_AT)
            got_step = struct.unpack_from("<I", back, 16 + STEP_AT)[0]
            check(kind == 0 and operation == 0xA5A5A5A5 and got_step == step,
                  "step %d runs nothing (type %#x, operation %#x, step %d)" % (step, kind, operation, got_step))
        rc, out, back, result = irq(data, tmp, 1, DATA - 1)
        check(rc == 1 and result == 1003, "a command one byte short of its fields: " + out)
        check(struct.unpack_from("<I", back, 16 + OPERATION_AT)[0] == 0xA5A5A5A5, "and nothing ran")
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        fps.stop(run)
    print("fp irq input ok")


main()
