"""What the tests of the fingerprint application in the phone share: the
sensor's OTP as the data directory keeps it, and the application's storage
space as the normal world keeps it, opened and sealed here with python's
hmac and the `cryptography` package (the object layer's own test script
supplies the file cipher)."""
import hashlib
import hmac
import os
import secrets
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from cli_support import check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "pv_ta", "Locals",
                                "Code", "pv_lib", "secure_object", "tests"))
import open_sealed_object as sealed  # noqa: E402

TEE_FP_KEY = 7  # the key number of the application's storage space "tee_05"


class Space:
    """The application's storage space as the normal world keeps it: files
    named by the enciphered object name, each a sealed object."""

    def __init__(self, data):
        secret = open(os.path.join(data, "device-secret"), "rb").read()
        self.dir = os.path.join(data, "fs", "data", "kvb", "tee_05")
        self.huk = hmac.new(secret, b"skey" + TEE_FP_KEY.to_bytes(4, "big") + b"\0", hashlib.sha256).digest()

    def file(self, name):
        return os.path.join(self.dir, sealed.ctr(self.huk, name.encode()).hex())

    def seal(self, name, content):
        key = hmac.new(self.huk, sealed.PURPOSE, hashlib.sha256).digest()
        nonce = secrets.token_bytes(12)
        with open(self.file(name), "wb") as f:
            f.write(sealed.ctr(self.huk, nonce + AESGCM(key).encrypt(nonce, content, name.encode())))

    def open(self, name):
        key = hmac.new(self.huk, sealed.PURPOSE, hashlib.sha256).digest()
        raw = sealed.ctr(self.huk, open(self.file(name), "rb").read())
        return AESGCM(key).decrypt(raw[:12], raw[12:], name.encode())


def chip_otp(data):
    """The sensor's OTP as the data directory keeps it ("otp HEX")."""
    for line in open(os.path.join(data, "sensor")):
        if line.startswith("otp "):
            return bytes.fromhex(line.split()[1])
    check(False, "no otp line in the sensor file")


def stop(run):
    """Stops a `tee-sim run` as a user does, with SIGINT."""
    if run.up():
        run.proc.send_signal(2)
        run.proc.wait(timeout=60)
