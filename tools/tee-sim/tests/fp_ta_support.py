"""What the tests of the fingerprint application in the phone add to
fp_phone_support: the sensor's OTP as the data directory keeps it, and an
object sealed into the application's storage space here, with python's hmac
and the `cryptography` package, as the object layer seals it."""
import hashlib
import hmac
import os
import secrets

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import fp_phone_support as fps
from cli_support import check


def chip_otp(data):
    """The sensor's OTP as the data directory keeps it ("otp HEX")."""
    for line in open(os.path.join(data, "sensor")):
        if line.startswith("otp "):
            return bytes.fromhex(line.split()[1])
    check(False, "no otp line in the sensor file")


def seal_object(data, name, content):
    """Writes object `name` into the sandbox: AES-256-GCM under the seal key
    (the object's name as associated data), then the file cipher."""
    huk = fps.huk(data)
    key = hmac.new(huk, fps.open_sealed_object.PURPOSE, hashlib.sha256).digest()
    nonce = secrets.token_bytes(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, content, name.encode())
    with open(fps.object_path(data, name), "wb") as f:
        f.write(fps.open_sealed_object.ctr(huk, sealed))
