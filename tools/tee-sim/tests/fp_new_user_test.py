#!/usr/bin/env python3
"""A new user through `tee-sim` and the whole phone with the fingerprint
application: a password, a finger enrolled on the modelled sensor through
the interrupt loop, its stored objects opened here, a restart, then an
identification whose auth token is read with struct and unlocks a key bound
to the fingerprint authenticator (openssl checks the signature); the same
operation refuses a damaged or stale token, and an impostor gets nothing.

    fp_new_user_test.py TEE_SIM"""
import os
import re
import subprocess
import time

import fp_phone_support as fps
from cli_support import check, phone_environment, scratch_dir, tee_sim

GROUP = 7
FINGER = fps.GOOD_FINGERS[0]
# Impressions of FINGER the current matcher accepts after the restart, in
# this order (fixed seeds: the die is fixed, so the outcome is too).
MATCHING = (997, 2)


def km(data, *args):
    return tee_sim(data, "km", *args)


def begin(data, keys):
    rc, out = km(data, "begin", "--keys", keys, "--key", "fpkey", "--purpose", "sign", "--digest", "sha256")
    m = re.search(r"handle (0x[0-9a-f]+)", out)
    check(rc == 0 and m, "km begin: " + out)
    return m.group(1)


def identify(data, finger, impression, operation, token_file):
    return fps.fp(data, "identify", "--group", str(GROUP), "--finger", str(finger), "--impression",
                  str(impression), "--operation-id", str(operation), "--token", token_file)


def main():
    phone_environment()
    tmp = scratch_dir("tee-sim-fp-user-")
    # The two commands' help and usage errors, and the running phone they need.
    idle = os.path.join(tmp, "idle")
    for verb in ("enroll-finger", "identify"):
        rc, out = fps.fp(idle, verb, "--help")
        check(rc == 0 and out.startswith("usage: tee-sim fp " + verb), verb + " --help: " + out)
    rc, out = fps.fp(idle, "enroll-finger", "--uid", "1", "--password", "p", "--group", "1", "--finger", "1")
    check(rc == 2 and "--handle is required" in out, "enroll-finger without a handle: " + out)
    rc, out = fps.fp(idle, "identify", "--group", "1", "--finger", "1", "--wait", "60001")
    check(rc == 2 and "--wait '60001' is not a number up to 60000" in out, "a wait past 60 s: " + out)
    rc, out = fps.fp(idle, "identify", "--group", "1", "--finger", "1")
    check(rc == 1 and "need a running phone" in out, "identify without a running phone: " + out)

    data, run = fps.new_phone(tmp)
    handle = os.path.join(tmp, "handle")
    try:
        sid = fps.gk_enroll(data, handle)

        # A forged enrolment token first: a secure user id of its own and a
        # MAC that is not the keymaster's. It is refused and leaves no trace.
        rc, out = fps.fp(data, "pre-enroll")
        challenge = int(re.search(r"challenge: (\d+)", out).group(1))
        forged = bytes([0]) + challenge.to_bytes(8, "little") + (0x0BADC0DE0BADC0DE).to_bytes(8, "little") + \
            bytes(8) + (1).to_bytes(4, "big") + bytes(8) + b"\x5a" * 32
        forged_file = os.path.join(tmp, "forged")
        open(forged_file, "wb").write(forged)
        rc, out = fps.fp(data, "enroll", "--group", str(GROUP), "--token", forged_file)
        check(rc == 1 and "result: 1056" in out, "a forged enrolment token is refused by its MAC: " + out)

        # Enrolment: eight impressions, each answered through the loop.
        rc, out = fps.enroll_finger(data, handle, GROUP, FINGER)
        check(rc == 0, "enroll-finger: " + out)
        check(fps.remaining(out) == [7, 6, 5, 4, 3, 2, 1, 0], "remaining counts down to 0: " + out)
        fid = fps.finger_id(out)
        check(re.search(r"^SAVE: finger %d result 0 " % fid, out, re.M), "SAVE after the last touch: " + out)
        images = re.findall(r"^irq: type 0x\S+ \S*IMAGE\S* operation 0 OPERATION_ENROLL result 0 ", out, re.M)
        downs = re.findall(r"^irq: type 0x00000002 \S+ operation 0 OPERATION_ENROLL ", out, re.M)
        ups = re.findall(r"^irq: type 0x00000004 \S+ operation 0 OPERATION_ENROLL ", out, re.M)
        check(len(images) == 8 and len(downs) == 8 and len(ups) >= 7,
              "the chip's finger-down, image and finger-up interrupts answered: " + out)
        check(re.search(r"^touch times:( \d+\.\d ms){8}$", out, re.M), "the per-touch times: " + out)
        # INIT_FINISHED's base cycle ran through the loop before the first
        # touch, and wrote its objects.
        first_touch = out.index("touch 1:")
        check("operation 7 OPERATION_NAV_BASE result 0" in out[:first_touch] and
              "operation 5 OPERATION_FINGER_BASE result 0" in out[:first_touch],
              "the base cycle's interrupts answered: " + out)
        nav = fps.open_object(data, "pv_nav_base.so")
        check(nav is not None, "pv_nav_base.so opens through the file cipher and the seal")
        length, words = fps.check_crc_object(nav, "pv_nav_base.so")
        check(length > 4 and any(words), "pv_nav_base.so holds a navigation base")
        check(fps.open_object(data, "pv_calibration.so") is not None, "pv_calibration.so is stored")

        # The stored finger and its backup, opened here and parsed.
        for backup in (False, True):
            name = fps.slot_name(GROUP, 0, backup)
            record = fps.open_object(data, name)
            check(record is not None, name + " opens through the file cipher and the seal")
            fps.check_finger_record(tmp, record, fid, GROUP, name)

        # After a restart, set-group reloads the finger.
        fps.stop(run)
        run = fps.start(data)
        rc, out = fps.fp(data, "set-group", "--group", str(GROUP))
        check(rc == 0, "set-group after the restart: " + out)
        rc, out = fps.fp(data, "enumerate")
        check(fps.listed(out) == [(GROUP, fid)], "the reloaded finger is listed: " + out)
        authenticator = fps.auth_id(data)

        # A key bound to the fingerprint authenticator.
        keys = os.path.join(tmp, "keys")
        os.makedirs(keys)
        rc, out = km(data, "generate", "--keys", keys, "--key", "fpkey", "--algorithm", "ec", "--curve", "p-256",
                     "--purpose", "sign,verify", "--digest", "sha256", "--user-secure-id", str(authenticator),
                     "--auth-type", "fingerprint")
        check(rc == 0, "generate a fingerprint-bound key: " + out)

        # Another impression of the finger: a match and its token.
        before = fps.token_fields(fps.gk_token(data, handle, os.path.join(tmp, "gk-before")))[5]
        operation = begin(data, keys)
        token_file = os.path.join(tmp, "token")
        rc, out = identify(data, FINGER, MATCHING[0], int(operation, 16), token_file)
        check(rc == 0 and re.search(r"^match: finger %d$" % fid, out, re.M), "identify matches: " + out)
        after = fps.token_fields(fps.gk_token(data, handle, os.path.join(tmp, "gk-after")))[5]
        check(os.stat(token_file).st_mode & 0o777 == 0o600, "the token file is private")
        token = open(token_file, "rb").read()
        version, chal, tsid, tauth, kind, stamp, _ = fps.token_fields(token)
        check(version == 0, "version 0: %d" % version)
        check(chal == int(operation, 16), "challenge = the operation id: %x" % chal)
        check(tsid == sid, "secure user id = the gatekeeper's: %x, not the forged one" % tsid)
        check(tauth == authenticator, "authenticator id = GET_AUTH_ID's: %x" % tauth)
        check(kind == 2 and token[25:29] == b"\0\0\0\2", "type fingerprint, big-endian")
        check(before <= stamp <= after, "a millisecond timestamp on the secure clock: %d <= %d <= %d" %
              (before, stamp, after))

        # The token unlocks the operation: update, finish, openssl verifies.
        msg, part, sig, der, pem = (os.path.join(tmp, n) for n in ("msg", "part", "sig", "pub.der", "pub.pem"))
        open(msg, "wb").write(b"signed with a fingerprint" * 20)
        rc, out = km(data, "update", "--handle", operation, "--in", msg, "--out", part, "--auth-token", token_file)
        check(rc == 0, "update with the fingerprint token: " + out)
        rc, out = km(data, "finish", "--handle", operation, "--out", sig, "--auth-token", token_file)
        check(rc == 0, "finish with the fingerprint token: " + out)
        rc, out = km(data, "export", "--keys", keys, "--key", "fpkey", "--out", der)
        check(rc == 0, "export: " + out)
        subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem], check=True)
        v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature", sig, msg],
                           capture_output=True, text=True)
        check(v.returncode == 0, "openssl verifies the signature: " + v.stdout + v.stderr)

        # A fresh match's token with one byte flipped, and the earlier
        # token (another challenge): both refused, each on an operation of
        # its own (a refusal ends the operation).
        operation = begin(data, keys)
        fresh = os.path.join(tmp, "fresh")
        rc, out = identify(data, FINGER, MATCHING[1], int(operation, 16), fresh)
        check(rc == 0, "identify for the second operation: " + out)
        flipped = bytearray(open(fresh, "rb").read())
        flipped[40] ^= 0x01
        flipped_file = os.path.join(tmp, "flipped")
        open(flipped_file, "wb").write(bytes(flipped))
        for bad, what in ((flipped_file, "a flipped byte"), (token_file, "the earlier token")):
            if bad == token_file:
                operation = begin(data, keys)
            rc, out = km(data, "update", "--handle", operation, "--in", msg, "--out", part, "--auth-token", bad)
            check(rc == 1 and "KM_ERROR_KEY_USER_NOT_AUTHENTICATED" in out, what + " is refused: " + out)

        # An impostor: the adapter's error, no token, the key refused.
        operation = begin(data, keys)
        nothing = os.path.join(tmp, "nothing")
        rc, out = identify(data, fps.IMPOSTOR, 5, int(operation, 16), nothing)
        check(rc == 1 and re.search(r"^no match: result 1006 PV_ERROR_NOT_MATCH$", out, re.M),
              "the impostor gets no match: " + out)
        check("irq: token" not in out and not os.path.exists(nothing), "zeros at 178408, no token: " + out)
        # The default configuration allows one retry (safe class 2, word 24 = 1): the first failed match
        # with the finger still down is 1063, the second the adapter's error.
        decided = re.findall(r"^irq: type 0x\S+ (\S+) operation 1 \S+ result (\d+) ", out, re.M)
        images = [int(r) for kind, r in decided if "IMAGE" in kind]
        check(images[-2:] == [1063, 1006] and "FINGER_UP" not in "".join(k for k, _ in decided[-3:-1]),
              "1063 with the finger down, then the adapter's error: " + out)
        rc, out = km(data, "update", "--handle", operation, "--in", msg, "--out", part)
        check(rc == 1 and "KM_ERROR_KEY_USER_NOT_AUTHENTICATED" in out, "the key stays locked: " + out)

        # An interrupt nobody answers stays latched in the chip: the next
        # IRQ command (fp irq, the loop alone) handles it.
        rc, out = fps.fp(data, "authenticate", "--group", str(GROUP), "--operation-id", "9")
        check(rc == 0, "authenticate: " + out)
        rc, out = fps.fp(data, "touch", "--finger", str(FINGER), "--impression", "5")
        check(rc == 0 and "interrupt line: raised" in out, "touch: " + out)
        time.sleep(1.5)
        rc, out = fps.fp(data, "irq", "--wait", "100")
        check(rc == 0 and re.search(r"^irq: type 0x00000002 \[PV_IRQ_FINGER_DOWN_MASK\] operation [12] ", out, re.M),
              "the latched finger-down is handled: " + out)
        fps.fp(data, "lift")
        fps.fp(data, "irq", "--wait", "1000")
        rc, out = fps.fp(data, "cancel")
        check(rc == 0, "cancel: " + out)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        fps.stop(run)
    print("fp new user ok")


main()
