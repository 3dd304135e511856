#!/usr/bin/env python3
"""The image service through the real tee-sim program: factory steps on an
idle data directory, then boots whose loader lines name each image's
source, size and SHA-256 (computed here with hashlib), the rollback counter
written back, a lower counter refused, and bad factory input.

    image_cli_test.py TEE_SIM CERTS_PY FP_IMAGE ROM_DIR"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from cli_support import check, phone_environment, tee_sim

CERTS_PY, FP_IMAGE, ROM_DIR = sys.argv[2], sys.argv[3], sys.argv[4]


def loader_line(out, image):
    m = re.search(r"\[loader\] SDNamespace " + image + r" for \S+: (.*)", out)
    return m.group(1) if m else None


def described(source, data):
    return "%s, %d bytes, SHA-256 %s" % (source, len(data), hashlib.sha256(data).hexdigest())


def main():
    phone_environment()
    tmp = tempfile.mkdtemp(prefix="tee-sim-image-cli-")
    try:
        data, certs = os.path.join(tmp, "data"), os.path.join(tmp, "certs")
        subprocess.run(["python3", CERTS_PY, certs], check=True)
        # A runnable program that differs from the boot file: bytes after
        # an executable's last section are never loaded.
        rom1 = open(os.path.join(ROM_DIR, "rom", "default_loader_tee_01"), "rb").read()
        program = rom1 + b"signed for the test"
        prog_file = os.path.join(tmp, "program")
        open(prog_file, "wb").write(program)
        key = os.path.join(certs, "sign.key")

        rc, out = tee_sim(data, "factory", "image", "--name", "tee_01", "--in", prog_file, "--key", key,
                          "--counter", "3")
        check(rc == 0, "factory image: " + out)
        tee = os.path.join(data, "fs", "data", "kvb", "tee_01", "tee")
        blob = open(tee, "rb").read()
        check(blob[:len(program)] == program and blob[len(program):len(program) + 4] == b"\x03\0\0\0"
              and len(blob) == len(program) + 260, "image layout")
        open(os.path.join(tmp, "signed"), "wb").write(blob[:-256])
        open(os.path.join(tmp, "sig"), "wb").write(blob[-256:])
        check(subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(certs, "sign.pub.pem"),
                              "-signature", os.path.join(tmp, "sig"), os.path.join(tmp, "signed")],
                             capture_output=True).returncode == 0, "openssl verifies the factory's signature")
        rc, out = tee_sim(data, "factory", "image-certs", "--name", "tee_01", "--root",
                          os.path.join(certs, "root.der"), "--sign", os.path.join(certs, "sign.der"))
        check(rc == 0, "factory image-certs: " + out)
        rc, out = tee_sim(data, "factory", "image-counter", "--name", "tee_01")
        check(rc == 0 and "tee_01 counter 0" in out, "counter before the boot: " + out)

        rc, out = tee_sim(data, "boot", timeout=150)
        check(rc == 0 and "boot complete" in out, "boot: " + out[-3000:])
        check("[loader] phase 1 round 5: starting ZqNANDspace" in out, "ZqNANDspace in round 5")
        fp = open(FP_IMAGE, "rb").read()[:-260]
        check(loader_line(out, "tee_05") == described("/data/kvb/tee_05/tee", fp),
              "fp_ta's image: %s" % loader_line(out, "tee_05"))
        check(loader_line(out, "tee_01") == described("/data/kvb/tee_01/tee", program),
              "tee_01's image: %s" % loader_line(out, "tee_01"))
        rom3 = open(os.path.join(ROM_DIR, "rom", "default_loader_tee_03"), "rb").read()
        check(loader_line(out, "tee_03") == described("rom/default_loader_tee_03", rom3), "tee_03's boot file")
        check("[fp_ta] started" in out and "[tee_app_2] started" in out, "applications started")
        rc, out = tee_sim(data, "factory", "image-counter", "--name", "tee_01")
        check(rc == 0 and "tee_01 counter 3" in out, "counter written at the boot: " + out)

        # A lower counter: refused, the boot file runs instead.
        rc, out = tee_sim(data, "factory", "image", "--name", "tee_01", "--in", prog_file, "--key", key,
                          "--counter", "2")
        check(rc == 0, "factory image 2")
        rc, out = tee_sim(data, "boot", timeout=150)
        check(rc == 0, "second boot")
        check(loader_line(out, "tee_01") == described("rom/default_loader_tee_01", rom1),
              "older image refused: %s" % loader_line(out, "tee_01"))
        rc, out = tee_sim(data, "factory", "image-counter", "--name", "tee_01")
        check("tee_01 counter 3" in out, "counter kept: " + out)

        big = os.path.join(tmp, "big.der")
        open(big, "wb").write(b"\x30" * 2305)
        bad = [
            (1, ["image", "--name", "../x", "--in", prog_file, "--key", key, "--counter", "1"]),
            (1, ["image", "--name", "tee_07", "--in", prog_file, "--key", key, "--counter", "1"]),
            (1, ["image", "--name", "tee_01", "--in", prog_file, "--key", key, "--counter", "256"]),
            (1, ["image", "--name", "tee_01", "--in", os.path.join(tmp, "none"), "--key", key, "--counter", "1"]),
            (1, ["image-certs", "--name", "tee_01", "--root", big, "--sign", os.path.join(certs, "sign.der")]),
            (1, ["image-certs", "--name", "tee_06", "--root", os.path.join(certs, "root.der"),
                 "--sign", os.path.join(certs, "sign.der")]),
            (2, ["image", "--name", "tee_01"]),
            (2, ["bogus"]),
        ]
        for want, args in bad:
            rc, out = tee_sim(data, "factory", *args)
            check(rc == want, "factory %s gave %d: %s" % (" ".join(args), rc, out))
        rc, out = tee_sim(data, "factory", "--help")
        check(rc == 0 and "image-certs" in out, "factory --help")
        print("image cli ok")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
