#!/usr/bin/env python3
"""Test certificates for image verification, made with python's
cryptography package: a root CA and its signing certificate, and the
faulty variants the verifier must refuse.

    make_image_certs.py OUTDIR

Writes NAME.der and NAME.pem for each certificate and NAME.key (PEM,
PKCS #8) for each key that signs images."""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

OUT = sys.argv[1]
NOW = datetime.datetime.now(datetime.timezone.utc)
PAD_OID = ObjectIdentifier("1.3.6.1.4.1.55555.1")


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def save_key(name, k):
    with open(os.path.join(OUT, name + ".key"), "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))
    with open(os.path.join(OUT, name + ".pub.pem"), "wb") as f:
        f.write(k.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo))


def cert(name, subject_key, cn, issuer_cert=None, issuer_key=None, ca=False, cert_sign=True,
         not_after=None, pad=0):
    issuer = issuer_cert.subject if issuer_cert is not None else x509.Name(
        [x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
         .issuer_name(issuer)
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(NOW - datetime.timedelta(days=2))
         .not_valid_after(not_after or NOW + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False,
                                      key_encipherment=False, data_encipherment=False, key_agreement=False,
                                      key_cert_sign=ca and cert_sign, crl_sign=ca, encipher_only=False,
                                      decipher_only=False), critical=True))
    if pad:
        b = b.add_extension(x509.UnrecognizedExtension(PAD_OID, b"\x04" + bytes([0x82, pad >> 8, pad & 0xFF])
                                                       + b"\x00" * pad), critical=False)
    c = b.sign(issuer_key or subject_key, hashes.SHA256())
    with open(os.path.join(OUT, name + ".der"), "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.DER))
    with open(os.path.join(OUT, name + ".pem"), "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.PEM))
    return c


def sized_cert(name, target, **kw):
    """A certificate of exactly `target` DER bytes, by its padding extension."""
    pad = 300
    for _ in range(20):
        c = cert(name, **kw, pad=pad)
        size = len(c.public_bytes(serialization.Encoding.DER))
        if size == target:
            return c
        pad += target - size
    raise SystemExit("could not size " + name)


os.makedirs(OUT, exist_ok=True)
root_k, sign_k = key(), key()
root = cert("root", root_k, "image root", ca=True)
save_key("sign", sign_k)
cert("sign", sign_k, "image signer", root, root_k)
other_k = key()
other = cert("other_root", other_k, "image root", ca=True)  # same name, another key
cert("other_sign", sign_k, "image signer", other, other_k)
nonca_k = key()
nonca = cert("nonca_root", nonca_k, "not a ca", ca=False)
cert("nonca_sign", sign_k, "image signer", nonca, nonca_k)
nokcs_k = key()
nokcs = cert("nokcs_root", nokcs_k, "no cert sign", ca=True, cert_sign=False)
cert("nokcs_sign", sign_k, "image signer", nokcs, nokcs_k)
cert("expired_sign", sign_k, "image signer", root, root_k, not_after=NOW - datetime.timedelta(days=1))
sized_cert("sign_2304", 2304, subject_key=sign_k, cn="image signer", issuer_cert=root, issuer_key=root_k)
save_key("builtin", key())
