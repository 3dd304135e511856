#!/usr/bin/python3
"""Opens a stored object of the fingerprint application from its sandbox file
alone: finds the file by its enciphered name, undoes the file cipher
(AES-256-CTR under the space's hardware key, counter = position / 16) and
opens the seal (AES-256-GCM under HMAC-SHA256(key, purpose), the object name
as associated data). The space key comes from the phone's device secret
(its data directory's "device-secret" file), or from the key library's
development secret when no file is given. Prints the content in hex.

usage: open_sealed_object.py <space dir> <key number> <object name> [<device-secret file>]
"""
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DEVELOPMENT_SECRET = b"tee-sim-development-device"
PURPOSE = b"fingerprint object seal v1"


def ctr(key, data):
    c = Cipher(algorithms.AES(key), modes.CTR(bytes(16))).decryptor()
    return c.update(data) + c.finalize()


def main():
    space_dir, number, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    secret = DEVELOPMENT_SECRET
    if len(sys.argv) > 4:
        with open(sys.argv[4], "rb") as f:
            secret = f.read()
    huk = hmac.new(secret, b"skey" + number.to_bytes(4, "big") + bytes([0]), hashlib.sha256).digest()
    stored = ctr(huk, name.encode()).hex()
    with open(os.path.join(space_dir, stored), "rb") as f:
        sealed = ctr(huk, f.read())
    key = hmac.new(huk, PURPOSE, hashlib.sha256).digest()
    plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], name.encode())
    print(plain.hex())


if __name__ == "__main__":
    main()
