#!/usr/bin/env python3
"""The running phone under faults and load, end to end through `tee-sim run`
and the real programs. One scenario per run, named by the second argument:

  leak     2,000 driver requests from 8 persistent clients keep every
           program's descriptor and dataspace counts flat, and the keymaster
           still signs
  crossed  the gate stopped (SIGSTOP) past the driver's time-out, then
           continued: the late completion is discarded and every later reply
           answers its own request
  dead     each secure program killed (SIGKILL) in turn mid-request: the
           phone says which died, answers the waiting clients at once,
           exits non-zero; the next run on the data directory keeps every
           enrolled password and key (signatures checked with openssl)
  record   the gatekeeper's failure record bit-flipped, then cut short: each
           time every user waits once, then verifies normally
  leftover nothing of one driver request (100, 101, 120) stays in its buffer
           for the next: an empty request is refused, a short one sees
           none of the previous reply
  stop     SIGINT with the gatekeeper stalled and wrong guesses queued: the
           clients are answered Stopped, none of the guesses is counted, the
           phone stops well within one request's time-out
  secret   each data directory its own device secret (mode 0600): a password
           handle or key blob of one phone is refused by another, unless
           TEE_DEVICE_SECRET gives both the same
  smaller  unknown gatekeeper commands answer an error, the data directory
           and its logs are the user's alone, the console keeps requests'
           lines for --verbose, and connections past the cap are refused
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cli_support import TEE_SIM, Run, check, phone_environment, tee_sim

LOAD = os.environ.get("TEE_SIM_LOAD", "")


def start(data, *extra, env=None):
    run = Run(data, *extra, env=env)
    check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console()[-3000:])
    return run


def stop(run):
    if run.up():
        run.proc.terminate()
        try:
            run.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            run.proc.kill()
            run.proc.wait()


def load(data, *args, timeout=600):
    r = subprocess.run([LOAD, "--data", data, *args], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def program_pid(run, name):
    """The pid of a program the phone started (its name as /proc shows it)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == run.proc.pid and comm == name[:15]:
            return int(entry)
    check(False, "no program %s under the phone" % name)


def popen(data, *args):
    return subprocess.Popen([TEE_SIM, *args, "--data", data], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


class Phone:
    """Client commands against one data directory, with the files they use."""

    def __init__(self, tmp, data):
        self.tmp, self.data = tmp, data
        self.keys = os.path.join(tmp, "keys")
        os.makedirs(self.keys, exist_ok=True)
        self.msg = os.path.join(tmp, "msg")
        with open(self.msg, "wb") as f:
            f.write(b"a message the phone signs\n" * 10)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def enroll(self, uid, password):
        return tee_sim(self.data, "gk", "enroll", "--uid", str(uid), "--password", password, "--handle",
                       self.path("h%d" % uid), timeout=120)

    def verify_args(self, uid, password, challenge=0):
        return ["gk", "verify", "--uid", str(uid), "--password", password, "--handle", self.path("h%d" % uid),
                "--token", self.path("t%d" % uid), "--challenge", str(challenge)]

    def verify(self, uid, password, challenge=0):
        return tee_sim(self.data, *self.verify_args(uid, password, challenge), timeout=120)

    def token_ok(self, uid, challenge):
        with open(self.path("t%d" % uid), "rb") as f:
            token = f.read()
        return len(token) == 69 and token[1:9] == challenge.to_bytes(8, "little")

    def generate(self, key):
        return tee_sim(self.data, "km", "generate", "--keys", self.keys, "--key", key, "--algorithm", "ec",
                       "--curve", "p-256", "--purpose", "sign,verify", "--digest", "sha256", timeout=120)

    def sign_args(self, key):
        return ["km", "crypt", "--keys", self.keys, "--key", key, "--purpose", "sign", "--digest", "sha256",
                "--in", self.msg, "--out", self.path(key + ".sig")]

    def signs(self, key):
        """A signature the keymaster makes, checked with openssl."""
        rc, out = tee_sim(self.data, *self.sign_args(key), timeout=120)
        if rc != 0:
            return False, out
        rc, out = tee_sim(self.data, "km", "export", "--keys", self.keys, "--key", key, "--out",
                          self.path(key + ".der"), timeout=120)
        if rc != 0:
            return False, out
        subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", self.path(key + ".der"), "-out",
                        self.path(key + ".pem")], check=True, capture_output=True)
        v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.path(key + ".pem"), "-signature",
                            self.path(key + ".sig"), self.msg], capture_output=True, text=True)
        return v.returncode == 0 and "Verified OK" in v.stdout, v.stdout + v.stderr


def serving(tmp, env=None):
    """A running phone on a fresh data directory with uid 1 enrolled ("pw1")."""
    data = os.path.join(tmp, "data")
    phone = Phone(tmp, data)
    run = start(data, env=env)
    rc, out = phone.enroll(1, "pw1")
    if rc != 0:
        stop(run)
    check(rc == 0, "enroll: " + out)
    return data, phone, run


def scenario_crossed(tmp):
    # 5 s: time enough for a verify on a sanitizer build, short of a long test.
    data, phone, run = serving(tmp, env=dict(os.environ, TEE_SIM_DRIVER_TIMEOUT_MS="5000"))
    try:
        rc, out = phone.generate("k")
        check(rc == 0, "generate: " + out)
        # The gate itself stalls: nothing of the secure side answers.
        gate = program_pid(run, "Zqgate")
        os.kill(gate, signal.SIGSTOP)
        try:
            stalled = popen(data, *phone.sign_args("k"))
            # Past the driver's time-out (with room for the client to start on
            # a loaded machine): that request is abandoned.
            time.sleep(6)
            verify = popen(data, *phone.verify_args(1, "pw1", 0x55))
            time.sleep(1.5)
        finally:
            os.kill(gate, signal.SIGCONT)
        out = stalled.communicate(timeout=60)[0]
        check(stalled.returncode != 0, "the stalled request succeeded: " + out)
        out = verify.communicate(timeout=60)[0]
        check(verify.returncode == 0 and "verified" in out, "verify after the stall: " + out)
        check(phone.token_ok(1, 0x55), "the verify's token is not its own")
        check(run.wait_for("late completion of abandoned driver request", 30),
              "late completion not logged:\n" + run.console()[-3000:])
        for challenge in (1, 2, 3):
            rc, out = phone.verify(1, "pw1", challenge)
            check(rc == 0 and phone.token_ok(1, challenge), "verify %d: %s" % (challenge, out))
            ok, out = phone.signs("k")
            check(ok, "sign after the stall: " + out)
        rc, out = phone.verify(1, "wrong")
        check(rc == 1 and "error 1" in out, "wrong password after the stall: " + out)
    finally:
        stop(run)


SECURE_PROGRAMS = ("km_service", "gk_service", "sst_service", "crypto_service", "Zqgate")


def scenario_dead(tmp):
    data = os.path.join(tmp, "data")
    phone = Phone(tmp, data)
    run = start(data)
    try:
        rc, out = phone.enroll(1, "pw1")
        check(rc == 0, "enroll: " + out)
        rc, out = phone.generate("k")
        check(rc == 0, "generate: " + out)
    finally:
        stop(run)
    for name in SECURE_PROGRAMS:
        run = start(data)
        try:
            ok, out = phone.signs("k")
            check(ok, "sign before killing %s: %s" % (name, out))
            rc, out = phone.verify(1, "pw1", 7)
            check(rc == 0 and phone.token_ok(1, 7), "verify before killing %s: %s" % (name, out))
            # Requests in flight and queued behind it while the program dies:
            # it is stopped first, so that none of them can finish before the
            # kill however fast the path is.
            os.kill(program_pid(run, name), signal.SIGSTOP)
            clients = [popen(data, *phone.verify_args(1, "pw1", 9)) for _ in range(3)]
            clients += [popen(data, *phone.sign_args("k")) for _ in range(3)]
            time.sleep(0.3)
            os.kill(program_pid(run, name), signal.SIGKILL)
            killed = time.monotonic()
            # The request in flight may have been answered as failed by the
            # gate before the death was seen; the ones waiting behind it are
            # answered Stopped, naming the program.
            named = 0
            for c in clients:
                out = c.communicate(timeout=60)[0]
                named += c.returncode != 0 and name + " died" in out
            check(named > 0, "no client was told that %s died" % name)
            took = time.monotonic() - killed
            # Far within a driver request's time-out: nobody waited for it.
            check(took < 10, "clients answered %.1f s after %s died" % (took, name))
            rc = run.proc.wait(timeout=30)
            run.reader.join(timeout=10)
            check(rc != 0, "run exit %d after %s died" % (rc, name))
            check("%s died: signal 9" % name in run.console(), "no death line for %s:\n%s" %
                  (name, run.console()[-3000:]))
        finally:
            stop(run)
    run = start(data)
    try:
        rc, out = phone.verify(1, "pw1", 11)
        check(rc == 0 and phone.token_ok(1, 11), "verify after the kills: " + out)
        ok, out = phone.signs("k")
        check(ok, "sign after the kills: " + out)
    finally:
        stop(run)


def scenario_record(tmp):
    data = os.path.join(tmp, "data")
    # The secure timer runs 100 times the host's speed: a 30 s wait is 0.3 s.
    env = dict(os.environ, TEE_SIM_SEC_TIME_SPEED="100")
    phone = Phone(tmp, data)
    run = start(data, env=env)
    try:
        for uid in (1, 2):
            rc, out = phone.enroll(uid, "pw%d" % uid)
            check(rc == 0, "enroll: " + out)
        rc, out = phone.verify(1, "wrong")
        check(rc == 1, "wrong password: " + out)
        rc, out = phone.verify(2, "pw2")
        check(rc == 0, "verify: " + out)
        records = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(data, "fs")) for f in fs
                   if os.path.getsize(os.path.join(dp, f)) == 532]
        check(len(records) == 1, "the failure record file: %r" % records)
        good = open(records[0], "rb").read()
        flipped = bytearray(good)
        flipped[200] ^= 0x10
        for damaged in (bytes(flipped), good[:300]):
            with open(records[0], "wb") as f:
                f.write(damaged)
            for uid in (1, 2):
                rc, out = phone.verify(uid, "pw%d" % uid)
                check(rc == 3 and "retry in 30000 ms" in out, "uid %d after damage: %s" % (uid, out))
            time.sleep(0.5)  # the wait, on the fast secure timer
            for uid in (1, 2):
                rc, out = phone.verify(uid, "pw%d" % uid, 5)
                check(rc == 0 and phone.token_ok(uid, 5), "uid %d after the wait: %s" % (uid, out))
            rc, out = phone.verify(1, "wrong")
            check(rc == 1 and "error 1" in out, "a wrong password after the rebuild: " + out)
        check(run.wait_for("failure record damaged (short)", 10) and
              run.console().count("failure record damaged") == 2, "rebuilds not logged:\n" + run.console()[-3000:])
    finally:
        stop(run)


MAGIC, VERSION = 0x52445354, 1
OK, REFUSED = 0, 4


def driver(sock_path, driver_id, body, reply_bytes, length_word=None):
    """One driver request frame on the phone's socket: (status, length word, data)."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(sock_path)
    n = len(body) if length_word is None else length_word
    s.sendall(struct.pack("<6I", MAGIC, VERSION, driver_id, n, reply_bytes, len(body)) + body)
    got = b""
    while len(got) < 20 or len(got) < 20 + struct.unpack("<5I", got[:20])[4]:
        chunk = s.recv(1 << 20)
        check(chunk, "the phone closed the connection")
        got += chunk
    s.close()
    magic, version, status, length, size = struct.unpack("<5I", got[:20])
    check((magic, version) == (MAGIC, VERSION), "reply frame %r" % got[:20])
    return status, length, got[20:20 + size]


def scenario_leftover(tmp):
    data, phone, run = serving(tmp)
    sock_path = os.path.join(data, "tee-sim.sock")
    try:
        marker = bytes(range(1, 200))
        cases = {
            # A verify whose reply holds an auth token.
            120: (lambda: phone.verify(1, "pw1", 0x0102030405060708), lambda: open(phone.path("t1"), "rb").read()),
            # A keymaster request and a fingerprint request with a marker in them.
            101: (None, lambda: marker),
            100: (None, lambda: marker),
        }
        for driver_id, (before, secret) in sorted(cases.items()):
            if before:
                rc, out = before()
                check(rc == 0, "driver %d: %s" % (driver_id, out))
            else:
                status, _, _ = driver(sock_path, driver_id, struct.pack("<I", 0x7FFF) + marker, 4096)
                check(status == OK, "driver %d: a marked request answered %d" % (driver_id, status))
            status, _, reply = driver(sock_path, driver_id, b"", 4096, length_word=0)
            check(status == REFUSED, "driver %d: an empty request answered %d %r" % (driver_id, status, reply[:32]))
            status, _, reply = driver(sock_path, driver_id, struct.pack("<I", 2), 4096)
            leak = secret()
            check(leak[8:40] not in reply and leak[20:52] not in reply,
                  "driver %d: a short request's reply holds the previous one's bytes" % driver_id)
        rc, out = phone.verify(1, "pw1", 3)
        check(rc == 0 and phone.token_ok(1, 3), "verify afterwards: " + out)
    finally:
        stop(run)


def scenario_stop(tmp):
    data, phone, run = serving(tmp)
    try:
        gk = program_pid(run, "gk_service")
        os.kill(gk, signal.SIGSTOP)
        guesses = []
        for _ in range(4):
            guesses.append(popen(data, *phone.verify_args(1, "wrong")))
            time.sleep(0.2)
        time.sleep(1)  # every guess has reached the phone: one in flight, three queued
        run.proc.send_signal(signal.SIGINT)
        asked = time.monotonic()
        rc = run.proc.wait(timeout=60)
        took = time.monotonic() - asked
        for g in guesses:
            out = g.communicate(timeout=60)[0]
            check(g.returncode == 1 and "stopped" in out, "a queued guess: " + out)
        check(rc == 0, "run exit %d" % rc)
        # The gate gives a service 5 s and the driver 60 s: neither was waited for.
        check(took < 5, "the stop took %.1f s" % took)
    finally:
        stop(run)
    run = start(data)
    try:
        for n in range(1, 5):
            rc, out = phone.verify(1, "wrong")
            check(rc == 1 and "error 1" in out, "wrong guess %d after the stop (earlier ones counted?): %s" % (n, out))
        rc, out = phone.verify(1, "pw1")
        check(rc == 0, "the right password: " + out)
    finally:
        stop(run)


def scenario_secret(tmp):
    a, b = Phone(tmp, os.path.join(tmp, "a")), Phone(tmp, os.path.join(tmp, "b"))
    rc, out = a.enroll(1, "pw1")
    check(rc == 0, "enroll on a: " + out)
    rc, out = a.generate("k")
    check(rc == 0, "generate on a: " + out)
    ok, out = a.signs("k")
    check(ok, "sign on a: " + out)
    rc, out = b.verify(1, "pw1")  # b's own phone, a's handle
    check(rc == 1 and "error 1" in out, "a's handle on b: " + out)
    rc, out = tee_sim(b.data, *b.sign_args("k"))
    check(rc != 0, "a's key blob signed on b: " + out)
    secrets = []
    for phone in (a, b):
        path = os.path.join(phone.data, "device-secret")
        check(os.stat(path).st_mode & 0o777 == 0o600, "mode of " + path)
        secrets.append(open(path, "rb").read())
    check(secrets[0] != secrets[1] and all(len(x) == 64 for x in secrets), "the two secrets")
    # One secret given to both: the handle is valid on either.
    os.environ["TEE_DEVICE_SECRET"] = "one secret for both phones"
    try:
        c, d = Phone(tmp, os.path.join(tmp, "c")), Phone(tmp, os.path.join(tmp, "d"))
        rc, out = c.enroll(2, "pw2")
        check(rc == 0, "enroll on c: " + out)
        rc, out = d.verify(2, "pw2")
        check(rc == 0, "c's handle on d under one secret: " + out)
    finally:
        del os.environ["TEE_DEVICE_SECRET"]
    rc, out = a.verify(1, "pw1")
    check(rc == 0, "a's handle on a again: " + out)


MAX_CONNECTIONS = 64
NOT_DELIVERED = 0x100


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def scenario_smaller(tmp):
    data, phone, run = serving(tmp)
    sock_path = os.path.join(data, "tee-sim.sock")
    try:
        rc, out = phone.verify(1, "pw1")
        check(rc == 0, "verify: " + out)
        for command in (0, 4, 5, 29, 30, 31):
            request = struct.pack("<6I", command, 7, 0x11111111, 0x22222222, 0, 0) + b"\xab" * 40
            status, _, reply = driver(sock_path, 120, request, 64)
            words = struct.unpack("<4I", reply[:16])
            check(status == OK and words[1] == 3 and words[2] == 3 and b"\xab" not in reply,
                  "gatekeeper command %d answered %d %r" % (command, status, reply[:24].hex()))

        for path, mode in [(data, 0o700), (os.path.join(data, "logs"), 0o700),
                           (os.path.join(data, "device-secret"), 0o600)] + \
                [(os.path.join(data, "logs", f), 0o600) for f in os.listdir(os.path.join(data, "logs"))]:
            check(os.stat(path).st_mode & 0o777 == mode, "mode of %s: %o" % (path, os.stat(path).st_mode & 0o777))

        served = run.console().split("serving normal-world clients on", 1)[1]
        check("SMC" not in served and "T_INVOKE_N_SERVICE" not in served,
              "per-request lines without --verbose:\n" + served[-2000:])
        text = run.console()
        for f in os.listdir(os.path.join(data, "logs")):
            with open(os.path.join(data, "logs", f), errors="replace") as log:
                text += log.read()
        check(not re.search(r"0x[0-9a-fA-F]{10,}|\(nil\)", text), "a pointer value in a log line")

        # Idle connections up to the cap are served by a thread each; one past
        # it is refused with its reason, and the phone still serves.
        base = threads_of(run.proc.pid)
        idle = []
        for _ in range(MAX_CONNECTIONS):
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock_path)
            idle.append(s)
        time.sleep(0.5)
        extra = socket.socket(socket.AF_UNIX)
        extra.settimeout(10)
        extra.connect(sock_path)
        got = extra.recv(4096)
        extra.close()
        check(len(got) >= 20 and struct.unpack("<5I", got[:20])[2] == NOT_DELIVERED and
              b"too many connections" in got, "connection past the cap answered %r" % got)
        check(threads_of(run.proc.pid) <= base + MAX_CONNECTIONS, "threads %d" % threads_of(run.proc.pid))
        check(run.wait_for("refused a connection: too many connections", 10), "refusal not logged")
        for s in idle:
            s.close()
        time.sleep(1.5)
        rc, out = phone.verify(1, "pw1")
        check(rc == 0, "verify after the idle connections: " + out)
    finally:
        stop(run)
    rc, out = tee_sim(data, "--help")
    check(rc == 0 and "usage: tee-sim" in out, "--help: " + out)


def scenario_leak(tmp):
    data = os.path.join(tmp, "data")
    run = start(data)
    try:
        rc, out = load(data, "--clients", "8", "--requests", "2000", "--gk-every", "1000")
        print(out)
        check(rc == 0 and "load ok" in out, "load: " + out + run.console()[-2000:])
    finally:
        stop(run)


SCENARIOS = {"leak": scenario_leak, "crossed": scenario_crossed, "dead": scenario_dead, "record": scenario_record, "leftover": scenario_leftover, "stop": scenario_stop, "secret": scenario_secret, "smaller": scenario_smaller}


def main():
    phone_environment()
    name = sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tee-sim-faults-") as tmp:
        SCENARIOS[name](tmp)
    print("phone faults %s ok" % name)


main()
