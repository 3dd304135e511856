#!/usr/bin/env python3
"""The fingerprint application's finger slots through `tee-sim` and the
whole phone: five fingers fill a group, a sixth is refused at SAVE with
nothing stored, a stored finger saved again rewrites its main object only,
damaged or missing objects in the sandbox fall back to their backups (or
the slot is skipped and logged), and REMOVE of every finger lists what it
removed.

    fp_slots_test.py TEE_SIM"""
import os
import re

import fp_phone_support as fps
from cli_support import check, phone_environment, scratch_dir

GROUP = 9


def flip_bit(path, at):
    data = bytearray(open(path, "rb").read())
    data[at] ^= 0x10
    open(path, "wb").write(bytes(data))


def main():
    phone_environment()
    tmp = scratch_dir("tee-sim-fp-slots-")
    data, run = fps.new_phone(tmp)
    handle = os.path.join(tmp, "handle")
    try:
        fps.gk_enroll(data, handle)
        ids = []
        for finger in fps.GOOD_FINGERS[:5]:
            rc, out = fps.enroll_finger(data, handle, GROUP, finger)
            check(rc == 0, "finger %d of 5 is saved: %s" % (len(ids) + 1, out))
            ids.append(fps.finger_id(out))
        rc, out = fps.fp(data, "enumerate")
        check(sorted(fps.listed(out)) == sorted((GROUP, f) for f in ids), "five fingers listed: " + out)
        for slot in range(5):
            check(os.path.exists(fps.object_path(data, fps.slot_name(GROUP, slot))), "slot %d is stored" % slot)

        # A sixth: 1005, nothing stored, the authenticator id kept. With
        # the adapter's list as long as the slots, ENROLL already refuses it.
        authenticator = fps.auth_id(data)
        rc, out = fps.enroll_finger(data, handle, GROUP, fps.GOOD_FINGERS[5])
        check(rc == 1 and "answered 1005 PV_ERROR_REACH_FINGERS_UPLIMIT" in out, "the sixth finger: " + out)
        check(not os.path.exists(fps.object_path(data, fps.slot_name(GROUP, 5))) and
              not os.path.exists(fps.object_path(data, fps.slot_name(GROUP, 5, True))), "nothing stored for it")
        check(fps.auth_id(data) == authenticator, "the authenticator id is kept")
        rc, out = fps.fp(data, "enumerate")
        check(len(fps.listed(out)) == 5, "still five fingers: " + out)

        # A stored finger saved again: its main object is written anew,
        # its backup is left as it was.
        main_file = fps.object_path(data, fps.slot_name(GROUP, 0))
        backup_file = fps.object_path(data, fps.slot_name(GROUP, 0, True))
        main_before, backup_before = open(main_file, "rb").read(), open(backup_file, "rb").read()
        rc, out = fps.fp(data, "save", "--group", str(GROUP), "--finger", str(ids[0]))
        check(rc == 0, "saving a stored finger: " + out)
        check(open(main_file, "rb").read() != main_before, "the main object is rewritten")
        check(open(backup_file, "rb").read() == backup_before, "the backup is untouched")
        check(fps.open_object(data, fps.slot_name(GROUP, 0)) == fps.open_object(data, fps.slot_name(GROUP, 0, True)),
              "both hold the same finger")

        # With the phone down: slot 2's main object deleted, a bit flipped
        # in slot 3's main object, and both of slot 4's objects broken.
        fps.stop(run)
        os.unlink(fps.object_path(data, fps.slot_name(GROUP, 2)))
        flip_bit(fps.object_path(data, fps.slot_name(GROUP, 3)), 40)
        for backup in (False, True):
            flip_bit(fps.object_path(data, fps.slot_name(GROUP, 4, backup)), 40)
        run = fps.start(data)
        rc, out = fps.fp(data, "set-group", "--group", str(GROUP))
        check(rc == 0, "set-group with damaged slots: " + out)
        rc, out = fps.fp(data, "enumerate")
        check(sorted(fps.listed(out)) == sorted((GROUP, f) for f in ids[:4]),
              "slots 0-3 load, 2 and 3 from their backups, slot 4 is skipped: " + out)
        check(run.wait_for("seal does not open", 20), "the seal refuses the flipped bit: " + run.console())
        check(run.wait_for("load finger(%s) failed" % fps.slot_name(GROUP, 4, True), 20),
              "the doubly broken slot is logged: " + run.console())
        check("load finger(%s) failed" % fps.slot_name(GROUP, 2, True) not in run.console() and
              "load finger(%s) failed" % fps.slot_name(GROUP, 3, True) not in run.console(),
              "the backups of slots 2 and 3 load: " + run.console())

        # REMOVE with finger 0: every finger of the group, listed with ids
        # (payload 64) and groups (104).
        rc, out = fps.fp(data, "remove", "--group", str(GROUP))
        removed = [(int(g), int(f)) for g, f in re.findall(r"^removed: group (\d+) finger (\d+)$", out, re.M)]
        check(rc == 0 and sorted(removed) == sorted((GROUP, f) for f in ids[:4]), "REMOVE lists them: " + out)
        rc, out = fps.fp(data, "enumerate")
        check(fps.listed(out) == [], "no finger left: " + out)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        fps.stop(run)
    print("fp slots ok")


main()
