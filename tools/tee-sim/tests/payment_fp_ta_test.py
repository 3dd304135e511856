#!/usr/bin/env python3
"""Payment statements with the fingerprint application serving the
identify query (2, 150), on a running phone with the fixed sensor:

- with no finger identified since the boot, the keymaster signs nothing
  and writes no statement;
- a finger enrolled through the interrupt loop, the phone restarted, the
  finger identified: the statement names that finger ("fid", its id
  little-endian in upper-case hex), the application's version text and model name, and
  its signature verifies with `openssl dgst -sigopt rsa_padding_mode:pss
  -sigopt rsa_pss_saltlen:20` under the key's public half.

On the way, SCREEN_OFF with a finger enrolled runs the screen-off sleep 42,
and SCREEN_ON cancels it.

    payment_fp_ta_test.py TEE_SIM"""
import json
import os
import re
import struct
import subprocess
import tempfile

import fp_phone_support as fps
from fp_ta_support import runs
from cli_support import check, phone_environment, tee_sim

GROUP = 7
FINGER = fps.GOOD_FINGERS[0]
# An impression of FINGER the current matcher accepts after the restart
# (fixed seeds on the fixed die: the outcome is deterministic).
MATCHING = 997
RSA = ["--algorithm", "rsa", "--size", "2048", "--purpose", "sign", "--digest", "sha256", "--padding", "pss"]


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-payment-fp-") as tmp:
        keys, handle = os.path.join(tmp, "keys"), os.path.join(tmp, "handle")
        os.makedirs(keys)
        data, run = fps.new_phone(tmp)
        try:
            km = lambda *a: tee_sim(data, "km", *a, "--keys", keys, timeout=120)
            rc, out = km("generate", "--key", "pay", *RSA, "--wechat", "--wechat-attk", "--wechat-pay", "--uid", "4242")
            check(rc == 0, "generate: " + out)
            # The key's public half, from its export statement.
            st, sig = os.path.join(tmp, "export.json"), os.path.join(tmp, "export.sig")
            rc, out = km("export", "--key", "pay", "--statement", st, "--out", sig)
            check(rc == 0, "export: " + out)
            pem = os.path.join(tmp, "pay.pem")
            open(pem, "w").write(json.load(open(st))["pub_key"] + "\n")
            challenge = os.path.join(tmp, "challenge")
            open(challenge, "wb").write(b'pay 12.00 "shop" \\ 4711')
            sign = ["crypt", "--key", "pay", "--purpose", "sign", "--digest", "sha256", "--padding", "pss",
                    "--in", challenge]

            # No finger identified since the boot: finger 0, no statement.
            rc, out = fps.fp(data, "query", "--class", "2", "--id", "150")
            check(rc == 0 and "finger: 0" in out, "identify record before any match: " + out)
            st, sig = os.path.join(tmp, "none.json"), os.path.join(tmp, "none.sig")
            rc, out = km(*sign, "--statement", st, "--out", sig)
            check(rc == 1 and "KM_ERROR_UNKNOWN_ERROR (-1000)" in out, "no finger, no statement: " + out)
            check(not os.path.exists(st) and not os.path.exists(sig), "nothing written without a finger")

            fps.gk_enroll(data, handle)
            rc, out = fps.enroll_finger(data, handle, GROUP, FINGER)
            check(rc == 0, "enroll-finger: " + out)
            fid = fps.finger_id(out)

            # A finger enrolled, no authentication pending: the screen-off
            # sleep; the screen back on cancels it.
            rc, out = fps.fp(data, "screen", "off")
            check(rc == 0 and runs(out, 42), "SCREEN_OFF with a finger enrolled: " + out)
            rc, out = fps.fp(data, "screen", "on")
            check(rc == 0 and not runs(out, 42), "SCREEN_ON cancels operation 42: " + out)

            fps.stop(run)
            run = fps.start(data)
            rc, out = fps.fp(data, "set-group", "--group", str(GROUP))
            check(rc == 0, "set-group after the restart: " + out)
            rc, out = fps.fp(data, "identify", "--group", str(GROUP), "--finger", str(FINGER), "--impression",
                             str(MATCHING), "--operation-id", "4711")
            check(rc == 0 and re.search(r"^match: finger %d$" % fid, out, re.M), "identify matches: " + out)
            rc, out = fps.fp(data, "query", "--class", "2", "--id", "150")
            model = re.search(r"^model: (\S+)$", out, re.M)
            check(rc == 0 and "finger: %d" % fid in out and model, "the identify record names the finger: " + out)

            st, sig = os.path.join(tmp, "pay.json"), os.path.join(tmp, "pay.sig")
            rc, out = km(*sign, "--statement", st, "--out", sig)
            check(rc == 0, "payment sign: " + out)
            text = open(st, "rb").read()
            doc = json.loads(text)
            check(doc["raw"] == open(challenge, "rb").read().decode(), "raw: %s" % doc)
            check(doc["fid"] == struct.pack("<I", fid).hex().upper(), "fid is the identified finger %d: %s" % (fid, doc))
            check(doc["fp_v"] == "Kavro-F-Series_V1.0.09.170215" and doc["fp_n"] == model.group(1),
                  "the application's texts: %s" % doc)
            check(doc["tee_n"] == "Zq_TEE" and doc["tee_v"] == "01" and doc["uid"] == "4242", "tee and uid: %s" % doc)
            m, s = os.path.join(tmp, "m.bin"), os.path.join(tmp, "s.bin")
            open(m, "wb").write(text)
            open(s, "wb").write(open(sig, "rb").read())
            r = subprocess.run(["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                "rsa_pss_saltlen:20", "-verify", pem, "-signature", s, m], capture_output=True)
            check(r.returncode == 0, "the statement's signature under the key's public half")
            check(run.up(), "the phone still runs: " + run.console())
        finally:
            fps.stop(run)
    print("payment fp ta ok")


main()
