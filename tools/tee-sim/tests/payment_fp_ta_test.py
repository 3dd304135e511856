#!/usr/bin/env python3
"""Payment statements with the fingerprint application serving the
identify query (2, 150), on a running phone: with no finger identified the
keymaster signs nothing and writes no statement.

    payment_fp_ta_test.py TEE_SIM"""
import os
import tempfile

from cli_support import Run, check, phone_environment, tee_sim
from fp_ta_support import stop

RSA = ["--algorithm", "rsa", "--size", "2048", "--purpose", "sign", "--digest", "sha256", "--padding", "pss"]


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-payment-fp-") as tmp:
        data, keys = os.path.join(tmp, "data"), os.path.join(tmp, "keys")
        os.makedirs(keys)
        run = Run(data)
        try:
            check(run.wait_for("serving normal-world clients on", 120), "the phone boots: " + run.console())
            km = lambda *a: tee_sim(data, "km", *a, "--keys", keys, timeout=120)
            rc, out = tee_sim(data, "fp", "init", timeout=60)
            check(rc == 0, "fp init: " + out)
            rc, out = km("generate", "--key", "pay", *RSA, "--wechat", "--wechat-pay", "--uid", "4242")
            check(rc == 0, "generate: " + out)
            challenge = os.path.join(tmp, "challenge")
            open(challenge, "wb").write(b'pay 12.00 "shop"')
            sign = ["crypt", "--key", "pay", "--purpose", "sign", "--digest", "sha256", "--padding", "pss",
                    "--in", challenge]

            # No finger identified since the boot: the application answers
            # finger 0, and the statement is refused.
            rc, out = tee_sim(data, "fp", "query", "--class", "2", "--id", "150")
            check(rc == 0 and "finger: 0" in out, "identify record before any match: " + out)
            st, sig = os.path.join(tmp, "none.json"), os.path.join(tmp, "none.sig")
            rc, out = km(*sign, "--statement", st, "--out", sig)
            check(rc == 1 and "KM_ERROR_UNKNOWN_ERROR (-1000)" in out, "no finger, no statement: " + out)
            check(not os.path.exists(st) and not os.path.exists(sig), "nothing written without a finger")
            check(run.up(), "the phone still runs: " + run.console())
        finally:
            stop(run)
    print("payment fp ta ok")


main()
