"""What the tests of the fingerprint application in the phone add to
fp_phone_support: the payload head a main command printed, the sensor's OTP
as the data directory keeps it, and an object sealed into the application's
storage space here, with python's hmac and the `cryptography` package, as
the object layer seals it."""
import hashlib
import hmac
import os
import secrets

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import fp_phone_support as fps
from cli_support import check


def head(out):
    """The payload head a main command printed: operation, result, queue."""
    got = {}
    for line in out.splitlines():
        key, _, value = line.partition(": ")
        if key in ("operation", "result", "reset_flag"):
            got[key] = int(value.split()[0])
        elif key == "queue":
            got[key] = [int(v) for v in value.split()]
    check(len(got) == 4 and len(got["queue"]) == 10, "a payload head: " + out)
    return got


def runs(out, operation):
    """The operation is current or waits in the queue, by the priority rule."""
    h = head(out)
    return h["operation"] == operation or operation in h["queue"]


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
