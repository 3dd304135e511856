#!/usr/bin/env python3
"""The keymaster and gatekeeper commands a user reaches for, through the real
tee-sim program: every command's --help, a key bound to a user signing in one
`km crypt` with the gatekeeper's inputs (checked by openssl), abort, the
step-by-step commands refused without a running phone, errors by name, a
password past the gatekeeper's limit, and a throttle wait that ends on a phone
that stays up."""
import os
import re
import subprocess
import tempfile
import time

from cli_support import TEE_SIM, check, phone_environment, tee_sim
from run_cli_test import Run

# The options each command's help must list.
KM_FLAGS = {
    "generate": ["--keys", "--key", "--algorithm", "--purpose", "--size", "--curve", "--digest", "--padding",
                 "--block-mode", "--exponent", "--min-mac-length", "--caller-nonce", "--app-id", "--app-data",
                 "--user-secure-id", "--auth-type"],
    "import": ["--keys", "--key", "--format", "--in", "--algorithm", "--purpose", "--min-mac-length"],
    "export": ["--keys", "--key", "--out", "--app-id", "--app-data"],
    "characteristics": ["--keys", "--key", "--app-id", "--app-data"],
    "crypt": ["--keys", "--key", "--purpose", "--in", "--out", "--signature", "--digest", "--padding",
              "--block-mode", "--nonce", "--nonce-out", "--mac-length", "--aad", "--uid", "--password", "--handle",
              "MGF1", "salt", "tag"],
    "begin": ["--keys", "--key", "--purpose", "--digest", "--padding", "--block-mode", "--nonce", "--nonce-out",
              "--mac-length"],
    "update": ["--handle", "--in", "--out", "--aad", "--auth-token"],
    "finish": ["--handle", "--in", "--out", "--signature", "--auth-token"],
    "abort": ["--handle"],
    "delete": ["--keys", "--key"],
}
GK_FLAGS = {
    "enroll": ["--uid", "--password", "--handle", "--old-handle", "--old-password"],
    "verify": ["--uid", "--password", "--handle", "--token", "--challenge"],
    "delete": ["--uid"],
}


def program(*args):
    r = subprocess.run([TEE_SIM, *args], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


def check_help():
    for args in (["--help"], ["km", "--help"], ["gk", "--help"], ["boot", "--help"], ["run", "--help"],
                 ["km", "send", "--help"]):
        rc, out = program(*args)
        check(rc == 0 and "usage" in out.lower() or rc == 0 and "tee-sim" in out, "%s: %d %s" % (args, rc, out))
    for group, table in (("km", KM_FLAGS), ("gk", GK_FLAGS)):
        for cmd, flags in table.items():
            rc, out = program(group, cmd, "--help")
            check(rc == 0, "%s %s --help exit %d" % (group, cmd, rc))
            for f in flags:
                check(f in out, "%s %s --help does not list %s:\n%s" % (group, cmd, f, out))
    rc, out = program("km", "generate", "--keys", "/nonexistent", "--bogus")
    check(rc == 2 and "unknown option '--bogus'" in out and "--algorithm" in out, "usage error: " + out)


def main():
    phone_environment()
    check_help()
    # The secure clock of the phone runs 50 times faster: a 30 s throttle
    # wait takes 0.6 s here.
    os.environ["TEE_SIM_SEC_TIME_SPEED"] = "50"
    with tempfile.TemporaryDirectory(prefix="tee-sim-km-") as tmp:
        data = os.path.join(tmp, "data")
        keys = os.path.join(tmp, "keys")
        os.makedirs(data)
        os.makedirs(keys)

        # Without a running phone a handle would die with its phone.
        rc, out = tee_sim(data, "km", "begin", "--keys", keys, "--key", "none", "--purpose", "sign")
        check(rc == 1 and "needs a running phone" in out and "tee-sim run" in out, "standalone begin: " + out)

        run = Run(data)
        try:
            check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console())

            def client(*args):
                return tee_sim(data, *args, timeout=60)

            handle = os.path.join(tmp, "handle")
            rc, out = client("gk", "enroll", "--uid", "9", "--password", "secret9", "--handle", handle)
            check(rc == 0, "enroll: " + out)
            sid = int.from_bytes(open(handle, "rb").read()[1:9], "little")

            # A key bound to the user: signing needs the password, proven to
            # the gatekeeper for this very operation.
            rc, out = client("km", "generate", "--keys", keys, "--key", "bound", "--algorithm", "ec", "--curve",
                             "p-256", "--purpose", "sign,verify", "--digest", "sha256", "--user-secure-id", str(sid),
                             "--auth-type", "password")
            check(rc == 0, "generate bound: " + out)
            msg, sig, der, pem = (os.path.join(tmp, n) for n in ("msg", "sig", "pub.der", "pub.pem"))
            with open(msg, "wb") as f:
                f.write(b"signed only with the user's password" * 10)
            sign = ["km", "crypt", "--keys", keys, "--key", "bound", "--purpose", "sign", "--digest", "sha256",
                    "--in", msg, "--out", sig]
            rc, out = client(*sign)
            check(rc == 1 and "KM_ERROR_KEY_USER_NOT_AUTHENTICATED" in out, "sign without the password: " + out)
            rc, out = client(*sign, "--uid", "9", "--password", "wrong", "--handle", handle)
            check(rc == 1 and "password does not match" in out, "sign with a wrong password: " + out)
            rc, out = client(*sign, "--uid", "9", "--password", "secret9", "--handle", handle)
            check(rc == 0, "sign with the password: " + out)
            rc, out = client("km", "export", "--keys", keys, "--key", "bound", "--out", der)
            check(rc == 0, "export: " + out)
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem], check=True)
            v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature", sig, msg],
                               capture_output=True, text=True)
            check(v.returncode == 0, "openssl does not verify the bound key's signature: " + v.stdout + v.stderr)

            # Step by step on a key of no user, and abort.
            rc, out = client("km", "generate", "--keys", keys, "--key", "free", "--algorithm", "hmac", "--size",
                             "256", "--purpose", "sign", "--digest", "sha256", "--min-mac-length", "128")
            check(rc == 0, "generate free: " + out)
            rc, out = client("km", "begin", "--keys", keys, "--key", "free", "--purpose", "sign", "--mac-length",
                             "256")
            m = re.search(r"handle (0x[0-9a-f]+)", out)
            check(rc == 0 and m, "begin: " + out)
            rc, out = client("km", "abort", "--handle", m.group(1))
            check(rc == 0 and "aborted" in out, "abort: " + out)
            rc, out = client("km", "abort", "--handle", m.group(1))
            check(rc == 1 and "KM_ERROR_INVALID_OPERATION_HANDLE" in out, "abort again: " + out)

            # The gatekeeper's limits, said before anything is sent.
            rc, out = client("gk", "verify", "--uid", "9", "--password", "x" * 1025, "--handle", handle)
            check(rc == 1 and "password longer than 1024 bytes" in out, "long password: " + out)

            # Throttling on a phone that stays up: the wait ends.
            waited = None
            for _ in range(12):
                rc, out = client("gk", "verify", "--uid", "9", "--password", "bad", "--handle", handle)
                m = re.search(r"throttled, retry in (\d+) ms", out)
                if rc == 3 and m:
                    waited = int(m.group(1))
                    break
                check(rc == 1, "wrong password: " + out)
            check(waited is not None and "tee-sim run" not in out, "never throttled: " + out)
            time.sleep(waited / 50 / 1000 + 1.0)
            rc, out = client("gk", "verify", "--uid", "9", "--password", "secret9", "--handle", handle)
            check(rc == 0, "after the wait the password verifies: " + out)
        finally:
            run.proc.send_signal(2)
            run.proc.wait(timeout=60)
    print("km cli ok")


if __name__ == "__main__":
    main()
