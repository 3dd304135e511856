#!/usr/bin/env python3
"""Checks the RPMB MAC of a request or response: HMAC-SHA256 under the key
over bytes 228-511 of each frame must equal bytes 196-227 of the last frame.
usage: rpmb_mac_check.py KEY_HEX FRAMES_FILE"""
import hashlib
import hmac
import sys

key = bytes.fromhex(sys.argv[1])
data = open(sys.argv[2], "rb").read()
if len(data) == 0 or len(data) % 512 != 0:
    sys.exit(2)
frames = [data[i:i + 512] for i in range(0, len(data), 512)]
mac = hmac.new(key, b"".join(f[228:512] for f in frames), hashlib.sha256).digest()
sys.exit(0 if hmac.compare_digest(mac, frames[-1][196:228]) else 1)
