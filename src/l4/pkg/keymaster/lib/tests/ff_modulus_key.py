#!/usr/bin/env python3
"""An RSA-2048 private key (PKCS #8 DER) whose modulus is 0xFF in nearly all
its bytes: both primes lie just below 2^1024.

    ff_modulus_key.py OUT.der"""
import random
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def probable_prime(n):
    if n % 2 == 0:
        return False
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    rng = random.Random(n)
    for _ in range(40):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def prime_below(top, skip=0):
    k = top - 1
    found = 0
    while True:
        if probable_prime(k) and (k - 1) % 65537 != 0:
            if found == skip:
                return k
            found += 1
        k -= 2


p, q = prime_below(1 << 1024), prime_below(1 << 1024, 1)
e = 65537
d = pow(e, -1, (p - 1) * (q - 1))
key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                            rsa.RSAPublicNumbers(e, p * q)).private_key()
open(sys.argv[1], "wb").write(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
