#!/usr/bin/env python3
"""Fuzzes the running phone's driver socket: seeded random frames (bad magic,
version, driver ids and lengths, frames cut short, garbage) and mutated
driver requests for the fingerprint (100), keymaster (101) and gatekeeper
(120) drivers, through `tee-sim run` and the real programs.

  socket_fuzz.py TEE_SIM [--frames N] [--seed S]

Any crash (the phone or a secure program ending), sanitizer report in the
console or the programs' logs, or hang (a request unanswered for 30 s)
fails the run; at the end a password still verifies. The test command runs
it briefly (300 frames); a long run is e.g. --frames 5000 --seed 7."""
import argparse
import os
import random
import re
import socket
import struct
import sys
import tempfile
import time

from cli_support import Run, check, phone_environment, tee_sim

MAGIC, VERSION = 0x52445354, 1
BUFFERS = {100: 0x100000, 101: 0x100000, 120: 0x1000}
KM_HEADER = 104
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")
HANG_S = 30


def frame(driver, body, reply_bytes, length_word=None, magic=MAGIC, version=VERSION, declared=None):
    n = len(body) if declared is None else declared
    return struct.pack("<6I", magic, version, driver, len(body) if length_word is None else length_word,
                       reply_bytes, n) + body


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        if not data:
            break
        at = rng.randrange(len(data))
        choice = rng.random()
        if choice < 0.5:
            data[at] ^= 1 << rng.randrange(8)
        elif choice < 0.8:
            data[at] = rng.choice((0, 0xFF, 0x7F, 0x80, rng.randrange(256)))
        else:
            word = rng.choice((0, 1, 0xFFFFFFFF, 0x80000000, 0x1000, 0x7FFFFFFF, rng.getrandbits(32)))
            at &= ~3
            if at + 4 <= len(data):
                data[at:at + 4] = struct.pack("<I", word)
    return bytes(data)


def gk_request(rng):
    command = rng.choice((1, 2, 3, rng.randrange(256)))
    body = struct.pack("<6I", command, rng.randrange(100), rng.randrange(80), rng.randrange(80),
                       rng.randrange(80), rng.randrange(80))
    body += bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
    return 120, mutate(rng, body)


def km_request(rng):
    header = bytearray(KM_HEADER)
    header[0:4] = struct.pack("<I", rng.choice((13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                                29, 30, 31, rng.randrange(64))))
    for at in range(8, KM_HEADER, 4):
        if rng.random() < 0.3:
            header[at:at + 4] = struct.pack("<I", rng.choice((0, 1, 2, 8, 64, 0x1000, 0x7FFFF, 0xFFFFFFFF)))
    payload = bytes(rng.randrange(256) for _ in range(rng.randrange(300)))
    return 101, mutate(rng, bytes(header) + payload)


def fp_request(rng):
    body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 128)))
    return 100, mutate(rng, body)


def exchange(sock_path, data, read=True):
    """Sends bytes; reads until the server closes or a whole reply frame came."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(HANG_S)
    s.connect(sock_path)
    got = b""
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)  # all there is: a frame cut short ends here
        while read:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
            if len(got) >= 20 and len(got) >= 20 + struct.unpack("<5I", got[:20])[4]:
                break
    except socket.timeout:
        check(False, "the phone did not answer within %d s a frame starting %s" % (HANG_S, data[:64].hex()))
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        s.close()
    return got


def one(rng, sock_path):
    kind = rng.random()
    if kind < 0.75:
        driver, body = rng.choice((gk_request, km_request, fp_request))(rng)
        length_word = len(body) if rng.random() < 0.7 else rng.choice((0, 1, len(body) + 1, 0x100000,
                                                                      0xFFFFFFFF, rng.getrandbits(32)))
        reply = rng.choice((0, 16, 64, 4096, BUFFERS[driver]))
        exchange(sock_path, frame(driver, body, reply, length_word))
    elif kind < 0.85:
        # Header fields out of line: the frame is refused or the connection closed.
        driver = rng.choice((100, 101, 120, 0, 102, 0xFFFFFFFF))
        exchange(sock_path, frame(driver, b"\0" * 16, rng.choice((0, 0x1001, 0x100001, 0xFFFFFFFF)),
                                  magic=rng.choice((MAGIC, MAGIC ^ 1, 0)),
                                  version=rng.choice((VERSION, 0, 2))))
    elif kind < 0.95:
        # Cut short: the client goes away mid-frame.
        driver, body = gk_request(rng)
        data = frame(driver, body, 64)
        exchange(sock_path, data[:rng.randrange(1, len(data))], read=False)
    else:
        exchange(sock_path, bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))))


def sanitizer_reports(run, data):
    text = run.console()
    logs = os.path.join(data, "logs")
    for f in os.listdir(logs) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, f), errors="replace") as log:
            text += log.read()
    return [line for line in text.splitlines() if SANITIZER.search(line)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tee_sim")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    phone_environment()
    # Every driver request ends within 20 s, answered or abandoned.
    os.environ["TEE_SIM_DRIVER_TIMEOUT_MS"] = "20000"
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="tee-sim-fuzz-") as tmp:
        data = os.path.join(tmp, "data")
        run = Run(data)
        try:
            check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console())
            sock_path = os.path.join(data, "tee-sim.sock")
            handle = os.path.join(tmp, "h")
            rc, out = tee_sim(data, "gk", "enroll", "--uid", "1", "--password", "pw", "--handle", handle)
            check(rc == 0, "enroll: " + out)
            started = time.monotonic()
            for n in range(args.frames):
                one(rng, sock_path)
                check(run.up(), "the phone ended after frame %d (seed %d):\n%s" %
                      (n, args.seed, run.console()[-3000:]))
            took = time.monotonic() - started
            rc, out = tee_sim(data, "gk", "verify", "--uid", "1", "--password", "pw", "--handle", handle)
            check(rc == 0 and run.up(), "verify after fuzzing: " + out + run.console()[-2000:])
            reports = sanitizer_reports(run, data)
            check(not reports, "sanitizer reports:\n" + "\n".join(reports[:20]))
            print("fuzz: %d frames (seed %d) in %.1f s" % (args.frames, args.seed, took))
        finally:
            if run.up():
                run.proc.terminate()
                run.proc.wait(timeout=60)
        reports = sanitizer_reports(run, data) if os.path.isdir(data) else []
        check(not reports, "sanitizer reports at the stop:\n" + "\n".join(reports[:20]))
    print("socket fuzz ok")


main()
