#!/usr/bin/env python3
"""The normal-world gatekeeper and keymaster clients of tee-sim, end to end:
each command boots the phone on one data directory, sends its request and
stops. The handle's signature is checked with the openssl command line
under the keymaster's password key, derived here with python3's hmac from
the device secret the phone made in its data directory (mode 0600)."""
import hashlib
import hmac
import os
import subprocess
import tempfile

from cli_support import check, phone_environment, tee_sim


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-cli-") as tmp:
        data = os.path.join(tmp, "data")
        handle_file = os.path.join(tmp, "user.handle")
        token_file = os.path.join(tmp, "user.token")
        password = "tr0ub4dor&3"

        rc, out = tee_sim(data, "gk", "enroll", "--uid", "4242", "--password", password, "--handle", handle_file)
        check(rc == 0 and "password handle (58 bytes)" in out, "enroll: " + out)
        handle = open(handle_file, "rb").read()
        check(len(handle) == 58, "handle length %d" % len(handle))
        check((os.stat(handle_file).st_mode & 0o777) == 0o600, "handle file mode")

        # HUK of the keymaster's storage space "tee_01" (key 3), then its
        # password key, then the signature over bytes 0-24 and the password.
        secret_file = os.path.join(data, "device-secret")
        check((os.stat(secret_file).st_mode & 0o777) == 0o600, "device secret file mode")
        secret = open(secret_file, "rb").read()
        check(len(secret) == 64 and secret != b"tee-sim-development-device", "device secret %r" % len(secret))
        huk = hmac.new(secret, b"skey" + (3).to_bytes(4, "big") + b"\0", hashlib.sha256).digest()
        key = hmac.new(huk, b"keymaster password signature key v1", hashlib.sha256).hexdigest()
        signed = os.path.join(tmp, "signed")
        with open(signed, "wb") as f:
            f.write(handle[:25] + password.encode())
        mac = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key, signed],
                             capture_output=True, text=True, check=True).stdout.split()[-1]
        check(mac == handle[25:57].hex(), "signature %s != %s" % (mac, handle[25:57].hex()))

        rc, out = tee_sim(data, "gk", "verify", "--uid", "4242", "--password", password, "--handle", handle_file,
                          "--token", token_file, "--challenge", "0x0102030405060708")
        check(rc == 0 and "auth token (69 bytes)" in out, "verify: " + out)
        token = open(token_file, "rb").read()
        check(len(token) == 69, "token length %d" % len(token))
        check(token[1:9] == bytes.fromhex("0807060504030201"), "token challenge " + token[1:9].hex())

        rc, out = tee_sim(data, "gk", "verify", "--uid", "4242", "--password", "wrong", "--handle", handle_file)
        check(rc == 1 and "error 1 (invalid)" in out, "wrong password: " + out)

        # The auth-token key is never handed to the normal world.
        rc, out = tee_sim(data, "km", "hmac-key")
        check(rc == 1 and "km command 29: result -100 (refused)" in out, "hmac-key: " + out)

        rc, out = tee_sim(data, "gk", "delete", "--uid", "4242")
        check(rc == 0 and "gk delete: uid 4242: sent" in out, "delete: " + out)
        rc, out = tee_sim(data, "gk", "enroll", "--uid", "x", "--password", "p", "--handle", handle_file)
        check(rc == 2, "bad uid accepted: " + out)
    print("gk cli ok")


main()
