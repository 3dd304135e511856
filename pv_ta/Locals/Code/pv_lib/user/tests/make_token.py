#!/usr/bin/env python3
"""Makes a 69-byte hardware auth token as the gatekeeper would and prints it
in hex: version u8, challenge, secure user id and authenticator id as
little-endian u64, authenticator type u32 and timestamp (ms) u64 big-endian,
then HMAC-SHA256 of those 37 bytes under the given key.

make_token.py KEY_HEX CHALLENGE USER_ID AUTH_ID TYPE VERSION [FLIP_MAC_BYTE]"""
import hashlib
import hmac
import struct
import sys

key = bytes.fromhex(sys.argv[1])
challenge, user_id, auth_id, kind, version = (int(a, 0) for a in sys.argv[2:7])
body = struct.pack("<BQQQ", version, challenge, user_id, auth_id) + struct.pack(">IQ", kind, 123456)
mac = bytearray(hmac.new(key, body, hashlib.sha256).digest())
if len(sys.argv) > 7:
    mac[int(sys.argv[7])] ^= 0x01
print((body + bytes(mac)).hex())
