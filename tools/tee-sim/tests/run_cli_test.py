#!/usr/bin/env python3
"""`tee-sim run` serving the client commands of other tee-sim processes
through DIR/tee-sim.sock, end to end: gatekeeper and keymaster requests
(the signature checked with openssl), one phone per data directory, two
clients at once, malformed and abandoned frames, a clean stop, and a stale
socket replaced by run and passed over by a client."""
import os
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time

from cli_support import TEE_SIM, Run, check, phone_environment, tee_sim

MAGIC, VERSION, NOT_DELIVERED = 0x52445354, 1, 0x100


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-run-") as tmp:
        data = os.path.join(tmp, "data")
        sock_path = os.path.join(data, "tee-sim.sock")
        os.makedirs(data)
        # A socket left behind by a phone that died: run replaces it.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(sock_path)
        stale.close()

        def client(*args):
            start = time.monotonic()
            rc, out = tee_sim(data, *args, timeout=60)
            return rc, out, time.monotonic() - start

        run = Run(data)
        try:
            check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console())
            check(stat.S_IMODE(os.stat(sock_path).st_mode) == 0o600, "socket mode")

            # While run holds the directory no other phone can boot on it, so
            # a client that succeeds went through the socket; it returns well
            # within a boot's time and prints none of one.
            handle, token = os.path.join(tmp, "h"), os.path.join(tmp, "t")
            rc, out, took = client("gk", "enroll", "--uid", "7", "--password", "pw7", "--handle", handle)
            check(rc == 0 and "password handle (58 bytes)" in out, "enroll: " + out)
            check("boot" not in out and took < 5, "enroll booted a phone (%.1f s): %s" % (took, out))
            rc, out, _ = client("gk", "verify", "--uid", "7", "--password", "pw7", "--handle", handle,
                                "--token", token, "--challenge", "0x1122334455667788")
            check(rc == 0 and "auth token (69 bytes)" in out, "verify: " + out)
            check(open(token, "rb").read()[1:9] == bytes.fromhex("8877665544332211"), "token challenge")
            rc, out, _ = client("gk", "verify", "--uid", "7", "--password", "wrong", "--handle", handle)
            check(rc == 1 and "error 1 (invalid)" in out, "wrong password: " + out)

            keys, msg = os.path.join(tmp, "keys"), os.path.join(tmp, "msg")
            os.makedirs(keys)
            with open(msg, "wb") as f:
                f.write(b"signed by the running phone\n" * 100)
            for args in (["generate", "--algorithm", "ec", "--curve", "p-256", "--purpose", "sign,verify",
                          "--digest", "sha256"],
                         ["export", "--out", os.path.join(tmp, "pub.der")],
                         ["crypt", "--purpose", "sign", "--digest", "sha256", "--in", msg,
                          "--out", os.path.join(tmp, "msg.sig")]):
                rc, out, _ = client("km", args[0], "--keys", keys, "--key", "k", *args[1:])
                check(rc == 0, "km %s: %s" % (args[0], out))
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", os.path.join(tmp, "pub.der"),
                            "-out", os.path.join(tmp, "pub.pem")], check=True)
            v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(tmp, "pub.pem"),
                                "-signature", os.path.join(tmp, "msg.sig"), msg], capture_output=True, text=True)
            check(v.returncode == 0 and "Verified OK" in v.stdout, "openssl: " + v.stdout + v.stderr)

            rc, out = tee_sim(data, "boot", timeout=60)
            check(rc != 0 and "in use by another phone" in out, "second boot: %d %s" % (rc, out))

            both = [subprocess.Popen([TEE_SIM, "gk", "verify", "--uid", "7", "--password", "pw7", "--handle",
                                      handle, "--data", data], stdout=subprocess.PIPE, text=True)
                    for _ in range(2)]
            for p in both:
                out = p.communicate(timeout=60)[0]
                check(p.returncode == 0 and "verified" in out, "concurrent verify: " + out)

            def frame(driver, reply_bytes, body, length=None):
                n = len(body) if length is None else length
                return struct.pack("<6I", MAGIC, VERSION, driver, n, reply_bytes, n) + body

            def send(data_bytes, read=True):
                s = socket.socket(socket.AF_UNIX)
                s.settimeout(30)
                s.connect(sock_path)
                s.sendall(data_bytes)
                got = b""
                try:
                    while read:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                except ConnectionResetError:
                    pass
                s.close()
                return got

            # Garbage; lengths beyond the driver's buffer (refused unread,
            # "not delivered"); a request cut short; a request whose client
            # leaves before the reply (a delete of a user nobody has).
            send(b"\xff" * 64)
            got = send(frame(120, 0x1000, b"", length=0x100000))
            check(len(got) == 20 and struct.unpack("<5I", got)[:3] == (MAGIC, VERSION, NOT_DELIVERED),
                  "oversize frame answered %r" % got)
            got = send(frame(120, 0x10000000, b"\0" * 16))
            check(len(got) == 20 and struct.unpack("<5I", got)[2] == NOT_DELIVERED, "oversize reply %r" % got)
            send(frame(120, 0x1000, b"\0" * 100, length=4096), read=False)
            send(frame(120, 0x1000, struct.pack("<2I", 3, 999) + b"\0" * 4088), read=False)
            rc, out, _ = client("gk", "verify", "--uid", "7", "--password", "pw7", "--handle", handle)
            check(rc == 0 and run.up(), "the phone after bad frames: " + out + run.console()[-2000:])
            check("malformed frame" in run.console(), "garbage not logged")

            check(run.console().count("boot complete") == 1, "more than one boot on the run's console")
            run.proc.send_signal(signal.SIGINT)
            rc = run.proc.wait(timeout=60)
            run.reader.join(timeout=10)
            check(rc == 0, "run exit %d:\n%s" % (rc, run.console()[-2000:]))
            check(not os.path.exists(sock_path), "socket left behind")

            # With only a stale socket in the directory a client boots its own phone.
            stale = socket.socket(socket.AF_UNIX)
            stale.bind(sock_path)
            stale.close()
            rc, out, _ = client("gk", "verify", "--uid", "7", "--password", "pw7", "--handle", handle)
            check(rc == 0 and "verified" in out, "verify on its own phone: " + out)
        finally:
            if run.up():
                run.proc.kill()
                run.proc.wait()
    print("run cli ok")


if __name__ == "__main__":
    main()
