#!/usr/bin/env python3
"""Payment-scheme statements through the real tee-sim program: a payment
key's export statement parsed by python's json, its pub_key read by openssl,
cpu_id the factory's device id (derived here with python's hmac from the
data directory's device secret), a counter
that rises by one per export across restarts, signatures verified by
`openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20`
under the factory's attestation key or a named common key, and a payment
statement binding the challenge to the fingerprint stand-in's finger.

With the fingerprint application in the phone (`--fp-app`) a payment
statement needs a finger identified on a running phone:
payment_fp_ta_test.py shows it, and the stand-in's statement is left out
here.

    payment_cli_test.py TEE_SIM [--fp-app]"""
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile

from cli_support import check, phone_environment, tee_sim

FP_APP = "--fp-app" in sys.argv[2:]


def verify(pub, message, signature, tmp):
    m, s = os.path.join(tmp, "m.bin"), os.path.join(tmp, "s.bin")
    open(m, "wb").write(message)
    open(s, "wb").write(signature)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                        "rsa_pss_saltlen:20", "-verify", pub, "-signature", s, m], capture_output=True)
    return r.returncode == 0


def stand_in_statement(km, pem, counter, tmp):
    """A payment statement naming the stand-in's scripted finger (id 1)."""
    challenge = b'pay 12.00 "shop" \\ 4711'
    ch = os.path.join(tmp, "challenge")
    open(ch, "wb").write(challenge)
    st, sig = os.path.join(tmp, "pay.json"), os.path.join(tmp, "pay.sig")
    rc, out = km("crypt", "--key", "pay", "--purpose", "sign", "--digest", "sha256", "--padding", "pss",
                 "--in", ch, "--statement", st, "--out", sig)
    check(rc == 0, "payment sign: " + out)
    text = open(st, "rb").read()
    doc = json.loads(text)
    check(doc["raw"] == challenge.decode() and doc["fid"] == "01000000", "raw and fid: %s" % doc)
    check(doc["fp_v"] == "Kavro-F-Series_V1.0.09.170215" and doc["fp_n"] == "stand-in sensor", "fp texts")
    check(doc["tee_n"] == "Zq_TEE" and doc["tee_v"] == "01" and doc["counter"] == counter + 1, "counter")
    check(verify(pem, text, open(sig, "rb").read(), tmp), "payment signature under the key's pub_key")


def main():
    phone_environment()
    tmp = tempfile.mkdtemp(prefix="tee-sim-payment-")
    try:
        data, keys = os.path.join(tmp, "data"), os.path.join(tmp, "keys")
        os.makedirs(keys)
        km = lambda *a: tee_sim(data, "km", *a, "--keys", keys)
        rsa = ["--algorithm", "rsa", "--size", "2048", "--purpose", "sign", "--digest", "sha256", "--padding", "pss"]
        rc, out = km("generate", "--key", "pay", *rsa, "--wechat", "--wechat-attk", "--wechat-counter",
                     "--wechat-pay", "--uid", "4242")
        check(rc == 0, "generate: " + out)
        attk = os.path.join(data, "factory", "attestation-pub.pem")
        check(os.path.exists(attk), "the factory wrote the attestation key")
        # The phone's own device secret, made at the first boot of its directory.
        with open(os.path.join(data, "device-secret"), "rb") as f:
            secret = f.read()
        device_id = hmac.new(secret, b"skey" + (14).to_bytes(4, "big") + bytes([0]), hashlib.sha256).digest()[:16].hex()

        counters = []
        for i in range(2):  # each command boots its own phone: a restart between them
            st, sig = os.path.join(tmp, "st%d.json" % i), os.path.join(tmp, "st%d.sig" % i)
            rc, out = km("export", "--key", "pay", "--statement", st, "--out", sig)
            check(rc == 0, "export: " + out)
            text = open(st, "rb").read()
            doc = json.loads(text)
            check(doc["cpu_id"] == device_id and doc["uid"] == "4242", "cpu_id and uid: %s" % doc)
            check(verify(attk, text, open(sig, "rb").read(), tmp), "export signature under the attestation key")
            counters.append(doc["counter"])
        check(counters[1] == counters[0] + 1, "export counter %s" % counters)
        pem = os.path.join(tmp, "pay.pem")
        open(pem, "w").write(doc["pub_key"] + "\n")
        check(subprocess.run(["openssl", "pkey", "-pubin", "-in", pem, "-noout"]).returncode == 0, "pub_key")

        if not FP_APP:
            stand_in_statement(km, pem, counters[1], tmp)

        # Exports signed by a named common key.
        rc, out = km("generate", "--key", "common", *rsa)
        check(rc == 0, "common key: " + out)
        rc, out = km("export", "--key", "common", "--out", os.path.join(tmp, "common.der"))
        check(rc == 0, "common export")
        common = os.path.join(tmp, "common.pem")
        subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", os.path.join(tmp, "common.der"),
                        "-out", common], check=True)
        rc, out = km("generate", "--key", "pay2", *rsa, "--wechat", "--wechat-common-key", "common", "--uid", "7")
        check(rc == 0, "generate pay2: " + out)
        st, sig = os.path.join(tmp, "c.json"), os.path.join(tmp, "c.sig")
        rc, out = km("export", "--key", "pay2", "--statement", st, "--out", sig)
        check(rc == 0, "export pay2: " + out)
        text = open(st, "rb").read()
        check("counter" not in json.loads(text), "no counter without its tag")
        check(verify(common, text, open(sig, "rb").read(), tmp), "export signature under the common key")
        print("payment cli ok")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
