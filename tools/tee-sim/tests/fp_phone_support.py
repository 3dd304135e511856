"""What the whole-phone fingerprint tests share: a phone with a fixed
sensor (the die seed is fixed, so the seeds the tests pick enrol and match
deterministically), `tee-sim fp` and its output, the gatekeeper's token and
handle fields, and the application's stored objects opened from the
sandbox with the tree's own Python readers (the file cipher and seal, the
adapter's record parser)."""
import os
import re
import struct
import subprocess
import sys

from cli_support import Run, check, tee_sim

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
OPEN_SEALED = os.path.join(ROOT, "pv_ta/Locals/Code/pv_lib/secure_object/tests/open_sealed_object.py")
CHECK_RECORDS = os.path.join(ROOT, "pv_ta/Locals/Code/pv_lib/algo/adapter/tests/check_records.py")
CHECK_CRC = os.path.join(ROOT, "pv_ta/Locals/Code/pv_lib/base/kavro_f_series/pv_base/tests/check_crc_object.py")
sys.path.insert(0, os.path.dirname(OPEN_SEALED))
import open_sealed_object  # noqa: E402  (the file cipher's and seal's reader)

SPACE_KEY = 7  # "tee_05", the application's space: key library number 7
# Sensor h with a fixed die and its factory OTP: the finger and impression
# seeds below were picked because the current matcher enrols them in 8
# touches and tells them apart, deterministically, on this die.
SENSOR = ("variant h\ndie-seed 5eed5eed5eed0019\n"
          "otp 3d3e3f4041424344055c5f6265686b6e71742546010135ca11112233045c0f64\n")
GOOD_FINGERS = (1, 19, 20, 21, 32, 30)
IMPOSTOR = 1001
UID, PASSWORD = 7, "finger-pass"


def fp(data, *args, timeout=120):
    return tee_sim(data, "fp", *args, timeout=timeout)


def new_phone(tmp, *extra):
    """A data directory with the fixed sensor and `tee-sim run` on it."""
    data = os.path.join(tmp, "phone")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, "sensor")
    if not os.path.exists(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, SENSOR.encode())
        os.close(fd)
    return data, start(data, *extra)


def start(data, *extra):
    run = Run(data, *extra)
    check(run.wait_for("serving normal-world clients on", 120), "the phone boots: " + run.console())
    rc, out = fp(data, "init")
    check(rc == 0, "fp init: " + out)
    return run


def stop(run):
    if run.up():
        run.proc.send_signal(2)
        run.proc.wait(timeout=60)


def gk_enroll(data, handle):
    rc, out = tee_sim(data, "gk", "enroll", "--uid", str(UID), "--password", PASSWORD, "--handle", handle)
    check(rc == 0, "gk enroll: " + out)
    return int.from_bytes(open(handle, "rb").read()[1:9], "little")


def gk_token(data, handle, path, challenge=0):
    rc, out = tee_sim(data, "gk", "verify", "--uid", str(UID), "--password", PASSWORD, "--handle", handle,
                      "--token", path, "--challenge", str(challenge))
    check(rc == 0, "gk verify: " + out)
    return open(path, "rb").read()


def enroll_finger(data, handle, group, finger, impressions=8):
    return fp(data, "enroll-finger", "--uid", str(UID), "--password", PASSWORD, "--handle", handle, "--group",
              str(group), "--finger", str(finger), "--impressions", str(impressions))


def finger_id(out):
    m = re.search(r"^finger id: (\d+)$", out, re.M)
    check(m, "no finger id: " + out)
    return int(m.group(1))


def remaining(out):
    """The remaining count after each touch, as enroll-finger prints it."""
    return [int(m) for m in re.findall(r"^touch \d+: impression \d+: result \d+ \S+, remaining (\d+)", out, re.M)]


def token_fields(tok):
    """version, challenge, secure user id, authenticator id, type, timestamp, mac."""
    check(len(tok) == 69, "a token of %d bytes" % len(tok))
    version, challenge, sid, auth_id = struct.unpack_from("<BQQQ", tok, 0)
    (kind, stamp) = struct.unpack_from(">IQ", tok, 25)
    return version, challenge, sid, auth_id, kind, stamp, tok[37:69]


def auth_id(data):
    rc, out = fp(data, "auth-id")
    m = re.search(r"authenticator id: (\d+)", out)
    check(rc == 0 and m, "auth-id: " + out)
    return int(m.group(1))


def listed(out):
    """(group, finger) pairs of enumerate's output."""
    return [(int(g), int(f)) for g, f in re.findall(r"^group (\d+) finger (\d+)$", out, re.M)]


def space_dir(data):
    return os.path.join(data, "fs", "data", "kvb", "tee_05")


def huk(data):
    secret = open(os.path.join(data, "device-secret"), "rb").read()
    import hashlib
    import hmac
    return hmac.new(secret, b"skey" + SPACE_KEY.to_bytes(4, "big") + bytes([0]), hashlib.sha256).digest()


def object_path(data, name):
    """The sandbox file of object `name` (its name enciphered)."""
    return os.path.join(space_dir(data), open_sealed_object.ctr(huk(data), name.encode()).hex())


def open_object(data, name):
    """The object's content through the file cipher and the seal, or None
    when the seal refuses it."""
    r = subprocess.run(["python3", OPEN_SEALED, space_dir(data), str(SPACE_KEY), name,
                        os.path.join(data, "device-secret")], capture_output=True, text=True)
    return bytes.fromhex(r.stdout.strip()) if r.returncode == 0 else None


def check_finger_record(tmp, record, fid, group, what):
    """The adapter's finger record, read by its own parser."""
    path = os.path.join(tmp, "record")
    open(path, "wb").write(record)
    (weight,) = struct.unpack_from("<I", record, 11)
    r = subprocess.run(["python3", CHECK_RECORDS, "finger", path, str(fid), str(weight), str(group)],
                       capture_output=True, text=True)
    check(r.returncode == 0, what + ": " + r.stdout + r.stderr)


def check_crc_object(content, what):
    """A CRC-framed base object, read by the base module's own checker:
    its length and the words after the CRC."""
    r = subprocess.run(["python3", CHECK_CRC], input=content.hex(), capture_output=True, text=True)
    fields = r.stdout.split()
    check(r.returncode == 0 and len(fields) >= 2 and fields[1] == "crc-ok", what + ": " + r.stdout + r.stderr)
    return int(fields[0]), [int(w) for w in fields[2:]]


def slot_name(group, slot, backup=False):
    return "finger_%d_%d%s" % (group, slot, "_bak.so" if backup else ".so")
