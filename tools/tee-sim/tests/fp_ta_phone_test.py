#!/usr/bin/env python3
"""The fingerprint application in the whole phone, through `tee-sim fp`: the
queries and user commands, unknown classes and categories, the bounds of a
main command's length, the test category without the engineering switch,
and the sensor bring-up. Each reply's bytes are read here with struct.

Then, through the header of each reply: the enrolment requests with the
gatekeeper's real tokens, AUTHENTICATE and the screen, the ESD check,
ENUMERATE, GET_AUTH_ID, REMOVE, START_HBD, AUTHENTICATE_FIDO; and after a
restart, stored objects that the test seals or spoils itself in the
sandbox (an independent AES-GCM seal, as the object layer's own test opens
them).

    fp_ta_phone_test.py TEE_SIM"""
import os
import struct

from cli_support import Run, check, phone_environment, scratch_dir, tee_sim
import fp_phone_support as fps
from fp_phone_support import fp
from fp_ta_support import chip_otp, head, runs, seal_object

HEAD = 56
NO_OPERATION = 45


def main():
    phone_environment()
    tmp = scratch_dir("tee-sim-fp-ta-")
    data = os.path.join(tmp, "phone")
    run = Run(data)
    try:
        check(run.wait_for("serving normal-world clients on", 120), "the phone boots with the fingerprint application: " + run.console())

        rc, out = fp(data, "query", "--class", "1", "--id", "133")
        check(rc == 0 and "version: 2017052212" in out, "query (1, 133): " + out)
        rc, out = fp(data, "user", "--command", "102")
        check(rc == 0 and "value: 2017052212" in out, "user 102: " + out)
        rc, out = fp(data, "query", "--class", "2", "--id", "150")
        check("version text: Kavro-F-Series_V1.0.09.170215" in out, "query (2, 150): " + out)
        model = [l for l in out.splitlines() if l.startswith("model: ")]
        check(len(model) == 1 and len(model[0]) == len("model: ") + 6, "model name of 6 characters: " + out)
        rc, out = fp(data, "user", "--command", "104")
        check(rc == 0 and "shared memory: 1024 bytes of 0x55 back" in out, "user 104: " + out)

        # Byte 10 of the pattern cleared: the line naming it reaches the log ring.
        broken = bytearray(b"\xaa" * 1030)
        broken[10] = 0
        bad = os.path.join(tmp, "broken")
        open(bad, "wb").write(bytes(broken))
        rc, out = fp(data, "send", "--category", "2", "--command", "104", "--payload", bad)
        check(run.wait_for("hal to ta share memory failed. buf[10] = 0x00", 20), "index-10 line: " + run.console())

        # Unknown class and category: the data comes back as it went.
        pattern = bytes((i * 7 + 3) & 0xFF for i in range(200))
        src, dst = os.path.join(tmp, "pattern"), os.path.join(tmp, "back")
        open(src, "wb").write(pattern)
        for category in ("0", "7"):
            rc, out = fp(data, "send", "--category", category, "--command", "0", "--class", "1", "--id", "131",
                         "--payload", src, "--out", dst)
            back = open(dst, "rb").read()
            check(rc == 0 and back[16:] == pattern, "category %s, class 1 id 131 changes nothing: %s" % (category, out))
            check("category %s " % category in out, "header kept: " + out)

        # Ids without a handler: 1068, the payload head filled.
        for command in ("1067", "1071"):
            rc, out = fp(data, "send", "--category", "1", "--command", command, "--length", "72", "--out", dst)
            back = open(dst, "rb").read()
            mode, operation, result = struct.unpack_from("<3I", back, 16 + 4)
            check(rc == 1 and result == 1068 and operation == 45, "id %s: %s" % (command, out))

        # Length 71 leaves the payload as sent; 72 gets the head.
        open(src, "wb").write(b"\xcd" * 55)
        rc, out = fp(data, "send", "--category", "1", "--command", "1002", "--payload", src, "--out", dst)
        back = open(dst, "rb").read()
        check(back[16:71] == b"\xcd" * 55, "length 71 leaves the payload untouched: " + out)
        rc, out = fp(data, "send", "--category", "1", "--command", "1002", "--length", "72", "--out", dst)
        check(rc == 0 and "result: 0 PV_SUCCESS" in out, "length 72 gets the head: " + out)

        # The test and dump categories without the engineering switch.
        rc, out = fp(data, "send", "--category", "3", "--command", "1024", "--length", "72")
        check(rc == 1 and "result: 1068" in out, "test command without the switch: " + out)
        rc, out = fp(data, "send", "--category", "4", "--command", "1075", "--length", "72")
        check(run.wait_for("pv_ta_invoke_dump_cmd_entry_point] exit. err=PV_ERROR_UNKNOWN_CMD, errno=1068", 20)
              and "cmd_id=PV_CMD_DUMP_TEMPLATE, cmd_id_code=1075" in run.console(),
              "dump command without the switch: " + run.console())

        # A word 3 below 16 must not wrap: refused, the 8 bytes come back as sent.
        rc, out = fp(data, "send", "--category", "1", "--command", "1002", "--length", "8", "--out", dst)
        check(rc == 1 and open(dst, "rb").read() == struct.pack("<I", 1002) + bytes(4), "length 8: " + out)
        # ENROLL's fields end at payload byte 134: a length of 116 holds 100.
        rc, out = fp(data, "send", "--category", "1", "--command", "1007", "--length", "116")
        h = head(out)
        check(rc == 1 and h["result"] == 1003 and h["operation"] == NO_OPERATION and h["queue"] == [NO_OPERATION] * 10,
              "fields past the length: 1003 and nothing run: " + out)

        # Sensor bring-up of the phone's sensor (variant h, chip type 14).
        rc, out = fp(data, "init")
        check("DETECT_SENSOR" in out and "INIT" in out, "fp init: " + out)
        record = [l for l in out.splitlines() if l.startswith("configuration record: ")]
        check(record, "the configuration record is printed: " + out)
        rec = bytes.fromhex(record[0].split(": ", 1)[1].replace(" ", ""))
        check(len(rec) == 172 and struct.unpack_from("<I", rec, 0)[0] == 14, "chip type 14: " + out)
        check(struct.unpack_from("<I", rec, 20)[0] == 0 and struct.unpack_from("<I", rec, 76)[0] == 75
              and struct.unpack_from("<I", rec, 84)[0] == 20, "type 14 defaults: " + out)
        check(struct.unpack_from("<HH", rec, 126) == (300, 150), "type 14 limits: " + out)
        check("OTP copy: sent from" not in out and "pv_kavro_load_otp_info] exit." in run.console(),
              "the first INIT finds no stored OTP: " + run.console())
        check(fps.open_object(data, "pv_otp_info.so") == chip_otp(data), "the chip's OTP is stored, sealed")

        no_group(data, tmp)
        enrolment(data, tmp, run)
        group_and_screen(data, tmp)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        fps.stop(run)
    stored_objects(data)
    print("fp ta phone ok")


def payload_file(tmp, name, size, fields):
    """A payload of `size` bytes with u32 fields {offset: value} and byte
    strings {offset: bytes}."""
    p = bytearray(size)
    for at, value in fields.items():
        if isinstance(value, bytes):
            p[at:at + len(value)] = value
        else:
            struct.pack_into("<I", p, at, value)
    path = os.path.join(tmp, name)
    open(path, "wb").write(bytes(p))
    return path


def fido(tmp, aaid_length):
    return payload_file(tmp, "fido%d" % aaid_length, 132,
                        {56: 9, 60: aaid_length, 64: b"A" * 32, 96: 32, 100: b"C" * 32})


def no_group(data, tmp):
    """After INIT_FINISHED no group is active and nothing was saved."""
    rc, out = fp(data, "enumerate")
    check(rc == 1 and head(out)["result"] == 1083, "ENUMERATE with no active group: " + out)
    rc, out = fp(data, "auth-id")
    check(rc == 0 and "authenticator id: 0 (" in out, "GET_AUTH_ID before any save: " + out)
    rc, out = fp(data, "send", "--category", "1", "--command", "1072", "--length", "72")
    check(rc == 1 and head(out)["result"] == 1003, "START_HBD without heart-beat support: " + out)
    # An AAID of 33 bytes does not fit the request: refused before anything
    # is kept, so no group is selected and operation 4 does not run.
    rc, out = fp(data, "send", "--category", "1", "--command", "1073", "--payload", fido(tmp, 33))
    check(rc == 1 and head(out)["result"] == 1003 and not runs(out, 4), "AUTHENTICATE_FIDO, AAID 33: " + out)
    rc, out = fp(data, "enumerate")
    check(rc == 1 and head(out)["result"] == 1083, "the refused FIDO request selected no group: " + out)


def enrolment(data, tmp, run):
    """ENROLL with the gatekeeper's tokens, MAC'd under the per-boot key that
    the application fetches from the keymaster."""
    handle = os.path.join(tmp, "user.handle")
    rc, out = tee_sim(data, "gk", "enroll", "--uid", "4242", "--password", "pin 2468", "--handle", handle)
    check(rc == 0, "gk enroll: " + out)

    def pre_enroll():
        rc, out = fp(data, "pre-enroll")
        check(rc == 0, "pre-enroll: " + out)
        return int([l for l in out.splitlines() if l.startswith("challenge: ")][0].split()[1])

    def token(challenge, name):
        path = os.path.join(tmp, name)
        rc, out = tee_sim(data, "gk", "verify", "--uid", "4242", "--password", "pin 2468", "--handle", handle,
                          "--challenge", str(challenge), "--token", path)
        check(rc == 0, "gk verify: " + out)
        return path

    def changed(path, name, change):
        b = bytearray(open(path, "rb").read())
        change(b)
        out = os.path.join(tmp, name)
        open(out, "wb").write(bytes(b))
        return out

    def enroll(path, *extra):
        rc, out = fp(data, "enroll", "--group", "1", "--token", path, *extra)
        return rc, out, head(out)

    stale = pre_enroll()
    stale_token = token(stale, "stale.token")
    challenge = pre_enroll()
    check(challenge not in (0, stale), "a fresh non-zero challenge: %d after %d" % (challenge, stale))
    good = token(challenge, "good.token")
    check(open(good, "rb").read()[1:9] == struct.pack("<Q", challenge), "the token carries the challenge")
    zero = token(0, "zero.token")
    bad_mac = changed(good, "mac.token", lambda b: b.__setitem__(50, b[50] ^ 0x01))
    # Bytes 25-28 are the authenticator type, big-endian: 1 password, 2 fingerprint.
    fingerprint = changed(good, "type.token", lambda b: b.__setitem__(28, 2))

    macs = run.console().count("token authenticate failed")
    for what, path, extra, result in (("wrong version", good, ("--version", "1"), 1054),
                                      ("wrong version and a wrong MAC", bad_mac, ("--version", "1"), 1054)):
        rc, out, h = enroll(path, *extra)
        check(rc == 1 and h["result"] == result, "%s: %s" % (what, out))
    check(run.wait_for("invalid hat version code detected", 20), "the version line: " + run.console())
    check(run.console().count("token authenticate failed") == macs, "a wrong version is refused before the MAC")
    for what, path, result in (("flipped MAC byte", bad_mac, 1056), ("challenge 0", zero, 1055),
                               ("stale challenge", stale_token, 1055), ("fingerprint authenticator", fingerprint, 1056)):
        rc, out, h = enroll(path)
        check(rc == 1 and h["result"] == result and not runs(out, 0), "%s: %s" % (what, out))

    # The good token: operation 0 runs, or waits behind the base cycle.
    rc, out, h = enroll(good)
    check(rc == 0 and runs(out, 0), "ENROLL with the gatekeeper's token: " + out)
    rc, out = fp(data, "post-enroll")
    check(rc == 0, "post-enroll: " + out)
    rc, out, h = enroll(good)
    check(rc == 1 and h["result"] == 1055, "the challenge ends at POST_ENROLL: " + out)


def group_and_screen(data, tmp):
    # The enrolment selected group 1, which holds no finger yet.
    rc, out = fp(data, "enumerate")
    check(rc == 0 and "count: 0" in out, "ENUMERATE on an empty group: " + out)
    rc, out = fp(data, "remove", "--group", "1", "--finger", "7")
    check(rc == 1 and head(out)["result"] == 1046 and "removed:" not in out,
          "REMOVE of a finger that is not enrolled: " + out)

    def ff_flag(on):
        rc, out = fp(data, "send", "--category", "1", "--command", "1023",
                     "--payload", payload_file(tmp, "ff", 57, {56: b"\x01" if on else b"\x00"}))
        check(rc == 0, "ENABLE_FF_FEATURE: " + out)

    def authenticate(screen, operation, other):
        rc, out = fp(data, "authenticate", "--group", "1", "--operation-id", "77", "--screen", screen)
        check(rc == 0 and runs(out, operation) and not runs(out, other),
              "AUTHENTICATE, screen %s: operation %d: %s" % (screen, operation, out))

    ff_flag(False)
    authenticate("on", 1, 3)
    authenticate("off", 3, 1)
    authenticate("unknown", 3, 1)  # the stored state: off
    ff_flag(True)
    authenticate("off", 2, 3)
    ff_flag(False)
    authenticate("on", 1, 3)
    authenticate("unknown", 1, 3)  # the stored state: on

    # No finger enrolled, FF flag clear: SCREEN_OFF runs 44 though an
    # authentication is pending, not the sleep-mode authentication 3.
    rc, out = fp(data, "screen", "off")
    check(rc == 0 and runs(out, 44) and not runs(out, 3), "SCREEN_OFF with no finger: " + out)

    # ESD_CHECK with the screen off checks nothing and leaves reset_flag as sent.
    esd = payload_file(tmp, "esd", 58, {0: b"\x07", 56: b"\x09\x09"})
    rc, out = fp(data, "send", "--category", "1", "--command", "1019", "--payload", esd)
    check(rc == 0 and head(out)["reset_flag"] == 7, "ESD_CHECK, screen off: " + out)
    rc, out = fp(data, "screen", "on")
    check(rc == 0, "SCREEN_ON: " + out)
    dst = os.path.join(tmp, "esd.out")
    rc, out = fp(data, "send", "--category", "1", "--command", "1019", "--payload", esd, "--out", dst)
    back = open(dst, "rb").read()
    check(rc == 0 and head(out)["reset_flag"] == 0 and back[16 + 56:16 + 58] == b"\0\0",
          "ESD_CHECK, screen on, no event: " + out)

    rc, out = fp(data, "send", "--category", "1", "--command", "1073", "--payload", fido(tmp, 32))
    check(rc == 0 and runs(out, 4), "AUTHENTICATE_FIDO: " + out)


def stored_objects(data):
    """A restart: INIT takes the stored OTP object; then objects the test
    seals or spoils in the sandbox itself."""
    otp = chip_otp(data)
    run = Run(data)
    try:
        check(run.wait_for("serving normal-world clients on", 120), "the phone boots again: " + run.console())

        def init():
            mark = len(run.console())
            rc, out = fp(data, "init")
            check(rc == 0 and "INIT_FINISHED" in out, "fp init: " + out)
            return out, mark

        out, mark = init()
        check("OTP copy: sent from" in out and "pv_kavro_load_otp_info] exit." not in run.console()[mark:],
              "after a restart INIT loads the stored OTP: " + run.console()[mark:])

        # Another chip's OTP object: deleted, and this chip's OTP is used.
        seal_object(data, "pv_otp_info.so", bytes(b ^ 0x5A for b in otp[:16]) + otp[16:])
        init()
        check(fps.open_object(data, "pv_otp_info.so") == otp, "the stored OTP is this chip's again")

        # Spoiled auth-token objects: the load fails, is logged, INIT goes on.
        uid, auth_id = 0x1122334455667788, 0x0A0B0C0D0E0F1011
        seal_object(data, "auth_token.so", b"\xf4" + struct.pack("<Q", uid) + b"\xf5" + struct.pack("<Q", auth_id))
        good = open(fps.object_path(data, "auth_token.so"), "rb").read()
        flipped = bytearray(good)
        flipped[20] ^= 0x01
        for what, content in (("bit-flipped", bytes(flipped)),
                              ("another object's file", open(fps.object_path(data, "pv_otp_info.so"), "rb").read())):
            open(fps.object_path(data, "auth_token.so"), "wb").write(content)
            out, mark = init()
            check(run.wait_for("pv_ta_load_auth_token] Load secure id failed", 20, since=mark),
                  "%s auth_token.so: %s" % (what, run.console()[mark:]))
            rc, out = fp(data, "auth-id")
            check(rc == 0 and "authenticator id: 0 (" in out, "%s auth_token.so: no id taken: %s" % (what, out))
        # The intact object: its authenticator id is the application's.
        open(fps.object_path(data, "auth_token.so"), "wb").write(good)
        out, mark = init()
        rc, out = fp(data, "auth-id")
        check(rc == 0 and "authenticator id: %d (" % auth_id in out, "the sealed auth token loads: " + out)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        fps.stop(run)


main()
