#!/usr/bin/env python3
"""The fingerprint application's FRR/FAR harness in the whole phone (booted
with the engineering switch): `tee-sim fp frr-far` over a generated set on the
default sensor at the default safe class and a stricter one, its counts added
up and one finger's counted again here through `fp send`; the harness's edge
cases and a few test and dump commands (TEST_SPI_RW's bounds, "ignore",
"ta_crash", DUMP_DATA 6), each reply read here with struct.

    fp_frr_far_phone_test.py TEE_SIM FPGEN_TOOL"""
import math
import os
import re
import struct
import subprocess
import sys

from cli_support import Run, check, phone_environment, scratch_dir, tee_sim

FPGEN = sys.argv[2]
HEAD = 56
RECORD = 44528
FRAME_AT, MODE_AT, INDEX_AT, TIMES_AT = 76, 44428, 60, 44516
# The set: fixed seeds, so the same frames every run.
FINGERS, IMPRESSIONS, ENROLL, SEED = 10, 12, 6, 19


def fp(data, *args, timeout=60):
    return tee_sim(data, "fp", *args, timeout=timeout)


class Harness:
    """Test and dump commands through `tee-sim fp send`, payloads built here."""

    def __init__(self, data, tmp):
        self.data, self.src, self.dst = data, os.path.join(tmp, "payload"), os.path.join(tmp, "reply")

    def send(self, category, command, payload):
        open(self.src, "wb").write(payload)
        rc, out = fp(self.data, "send", "--category", str(category), "--command", str(command), "--payload",
                     self.src, "--out", self.dst)
        back = open(self.dst, "rb").read()
        check(len(back) == 16 + len(payload), "command %d: %d data bytes back: %s" % (command, len(back), out))
        return back[16:]

    def test(self, command, payload):
        reply = self.send(3, command, payload)
        return struct.unpack_from("<I", reply, 12)[0], reply

    def init(self, safe_class, slots, bio=0):
        p = bytearray(76)
        struct.pack_into("<3I", p, 64, safe_class, slots, bio)
        return self.test(1036, bytes(p))[0]

    def play(self, command, frame, mode=0):
        p = bytearray(RECORD)
        p[FRAME_AT:FRAME_AT + len(frame)] = frame
        struct.pack_into("<I", p, MODE_AT, mode)
        return self.test(command, bytes(p))

    def calibrate(self, base):
        return self.play(1041, base)[0]

    def enroll(self, frame):
        result, reply = self.play(1042, frame)
        return result, struct.unpack_from("<i", reply, INDEX_AT)[0]

    def authenticate(self, frame, mode=700):
        return self.play(1043, frame, mode)[0]

    def cancel(self):
        return self.test(1045, bytes(60))[0]

    def driver(self, text, **fields):
        p = bytearray(232)
        p[56:56 + len(text)] = text.encode()
        for at, (fmt, value) in fields.items():
            struct.pack_into(fmt, p, int(at[1:]), value)
        return self.test(1053, bytes(p))


def frames(ds):
    """finger -> impressions in order, from truth.csv."""
    out = {}
    for line in open(os.path.join(ds, "truth.csv")).read().splitlines()[1:]:
        cells = line.split(",")
        out.setdefault(int(cells[1]), {})[int(cells[2])] = open(os.path.join(ds, cells[0]), "rb").read()
    return [[imps[i] for i in sorted(imps)] for _, imps in sorted(out.items())]


def upper_bound(events, trials):
    """One-sided 95 % Clopper-Pearson bound, by bisection on the binomial sum."""
    if events == 0:
        return 3.0 / trials

    def cdf(p):
        return sum(math.comb(trials, i) * p ** i * (1 - p) ** (trials - i) for i in range(events + 1))
    lo, hi = events / trials, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if cdf(mid) > 0.05 else (lo, mid)
    return hi


def parse_class(out, safe_class):
    block = out.split("safe class %d:\n" % safe_class, 1)
    check(len(block) == 2, "a block for safe class %d: %s" % (safe_class, out))
    text = block[1]
    m = re.search(r"genuine attempts (\d+), false rejects (\d+), FRR ([\d.]+) %", text)
    n = re.search(r"impostor attempts (\d+), false accepts (\d+), FAR ([\d.e+-]+), 95 % upper bound ([\d.e+-]+)", text)
    t = re.search(r"mean times \(us\): preprocessing (\d+), feature extraction (\d+), recognition (\d+) \((\d+) attempts\)",
                  text)
    r = re.search(r"round trip \(us\): attempt (\d+), query \(1,133\) floor (\d+), ratio ([\d.]+)", text)
    check(m and n and t and r, "the lines of safe class %d: %s" % (safe_class, text))
    fingers = re.findall(r"^safe class %d finger (\d+): (\d+) samples registered, genuine (\d+) rejected (\d+), "
                         r"impostor (\d+) accepted (\d+)$" % safe_class, out, re.M)
    return ([int(x) for x in m.groups()[:2]] + [float(m.group(3))], [int(x) for x in n.groups()[:2]] +
            [float(n.group(3)), float(n.group(4))], [int(x) for x in t.groups()], float(r.group(3)),
            [[int(x) for x in f] for f in fingers])


def accuracy_run(data, ds):
    rc, out = fp(data, "frr-far", "--dataset", ds, "--safe-class", "2", "--safe-class", "0",
                 "--enroll-impressions", str(ENROLL), timeout=240)
    check(rc == 0, "frr-far runs: " + out)
    print(out[out.index("set: "):])
    results = {}
    for safe_class in (2, 0):
        (genuine, rejects, frr), (impostor, accepts, far, upper), times, ratio, fingers = parse_class(out, safe_class)
        check(len(fingers) == FINGERS and all(f[1] == ENROLL for f in fingers), "every finger enrolled: " + out)
        check(genuine == FINGERS * (IMPRESSIONS - ENROLL), "genuine attempts = fingers x unenrolled impressions")
        check(impostor == FINGERS * (FINGERS - 1) * IMPRESSIONS, "impostor attempts = every other finger's impressions")
        check(sum(f[2] for f in fingers) == genuine and sum(f[3] for f in fingers) == rejects, "genuine sums")
        check(sum(f[4] for f in fingers) == impostor and sum(f[5] for f in fingers) == accepts, "impostor sums")
        check(abs(frr - 100.0 * rejects / genuine) < 0.001, "FRR = rejects / attempts")
        check(abs(far - accepts / impostor) <= 0.0005 * max(far, 1e-12), "FAR = accepts / attempts")
        check(abs(upper - upper_bound(accepts, impostor)) <= 0.001 * upper, "the 95 %% bound: %g" % upper)
        check(times[3] == genuine + impostor and times[1] > 0 and times[2] > 0, "the harness's timings: %s" % times)
        check(ratio > 0, "the round trip's ratio to its floor")
        results[safe_class] = (rejects, accepts, fingers)
    anchor = re.search(r"anchor \(at most 1 false accept in 50000\): (.*)", out)
    check(anchor and ("not shown by this set" in anchor.group(1) or "no safe class" in anchor.group(1)),
          "a 1080-attempt set cannot show the anchor: " + out)
    check("operating point: " in out or "no safe class" in anchor.group(1), "the operating point: " + out)
    return results


def count_again(h, base, fingers, expected):
    """Finger 0 at safe class 2, played here: the counts it printed."""
    check(h.init(2, 0) == 0 and h.calibrate(base) == 0, "init and calibrate")
    for frame in fingers[0][:ENROLL]:
        check(h.enroll(frame)[0] == 0, "enrolment sample")
    rejects = sum(h.authenticate(frame) != 0 for frame in fingers[0][ENROLL:])
    accepts = sum(h.authenticate(frame) == 0 for other in fingers[1:] for frame in other)
    check([rejects, accepts] == [expected[3], expected[5]],
          "finger 0 counted again: %d rejects, %d accepts; frr-far said %s" % (rejects, accepts, expected))


def edge_cases(h, base, fingers):
    pool = [frame for finger in fingers for frame in finger]
    # Template slots: the last registered index stops at slots - 1.
    for slots, expected in ((0, 50), (20, 20), (5, 8)):
        check(h.init(2, slots) == 0 and h.calibrate(base) == 0, "init(2, %d, 0)" % slots)
        indices = [h.enroll(frame) for frame in pool[:expected + 2]]
        check(all(r == 0 for r, _ in indices), "every sample takes a feature: %s" % indices)
        check(max(i for _, i in indices) == expected - 1,
              "init(2, %d, 0) gives %d slots: %s" % (slots, expected, [i for _, i in indices]))
    # Preprocessing before any calibration pass.
    check(h.init(2, 0) == 0, "init")
    check(h.enroll(pool[0])[0] == 1009 and h.authenticate(pool[0]) == 1009, "1009 before calibration")
    check(h.calibrate(base) == 0 and h.authenticate(pool[0], mode=702) == 1003, "mode 702: 1003")
    check(h.authenticate(fingers[0][ENROLL]) in (0, 1006, 1011, 1012), "mode 700 runs once calibrated")
    # Cancelling twice: harmless, and nothing stays calibrated.
    check(h.cancel() == 0 and h.cancel() == 0, "cancel twice")
    check(h.authenticate(pool[0]) == 1009, "cancelled: not calibrated")
    check(h.init(5, 0) == 1003, "safe class 5: 1003")


def test_and_dump(h, run, data):
    # TEST_SPI_RW: length 0 logs the parameter error and ends with 0; past 24 bytes: 1003.
    p = bytearray(68 + 24)
    check(h.test(1033, bytes(p))[0] == 0, "TEST_SPI_RW length 0: 0")
    check(run.wait_for("[PV_TA][E][pv_ta_test][pv_ta_test_spi_rw] failed, cause by params error.", 20),
          "the parameter line: " + run.console())
    struct.pack_into("<I", p, 64, 25)
    check(h.test(1033, bytes(p))[0] == 1003, "TEST_SPI_RW length 25: 1003")
    # "ignore" beyond bit 31, and "ta_crash": refused, the phone unchanged.
    check(h.driver("ignore", b231=("<B", 32))[0] == 1003, "ignore 32: 1003")
    check(h.driver("ignore", b231=("<B", 7))[0] == 0, "ignore 7: 0")
    check(h.driver("ignore", b231=("<B", 0))[0] == 0, "ignore 0: 0")
    before = struct.unpack_from("<II", h.driver("other")[1], 4)
    result, reply = h.driver("ta_crash")
    check(result == 1010 and struct.unpack_from("<II", reply, 4) == before, "ta_crash: 1010, mode and operation kept")
    rc, out = fp(data, "query", "--class", "1", "--id", "133")
    check(rc == 0 and "version: 2017052212" in out and run.up(), "the phone answers after ta_crash: " + out)
    # DUMP_DATA for operation 6: the whole navigation record from byte 4, or nothing when it does not fit.
    nav = 491120
    for size, whole in ((4 + nav, True), (4 + nav - 1, False)):
        payload = struct.pack("<I", 6) + b"\xee" * (size - 4)
        back = h.send(4, 1076, payload)
        check((back[4:] != payload[4:]) == whole and (back[-1:] != b"\xee") == whole,
              "DUMP_DATA 6 into %d bytes: %s" % (size, "written" if whole else "untouched"))


def main():
    phone_environment()
    tmp = scratch_dir("tee-sim-frr-far-")
    data, ds = os.path.join(tmp, "phone"), os.path.join(tmp, "set")
    os.mkdir(ds)
    subprocess.run([FPGEN, "dataset", "--out", ds, "--chip", "14", "--fingers", str(FINGERS), "--impressions",
                    str(IMPRESSIONS), "--seed", str(SEED)], check=True, capture_output=True)
    other = os.path.join(tmp, "other")
    os.mkdir(other)
    subprocess.run([FPGEN, "dataset", "--out", other, "--chip", "10", "--fingers", "2", "--impressions", "2"],
                   check=True, capture_output=True)

    rc, out = tee_sim(data, "fp", "frr-far", "--help")
    check(rc == 0 and "--enroll-impressions" in out and "--safe-class" in out, "frr-far --help: " + out)
    for bad in (["--safe-class", "5"], ["--enroll-impressions", "0"], ["--dataset"]):
        rc, out = fp(data, "frr-far", "--dataset", ds, *bad)
        check(rc == 2, "usage error %s: %s" % (bad, out))

    run = Run(data, "--engineering")
    try:
        check(run.wait_for("serving normal-world clients on", 120), "the phone boots: " + run.console())
        rc, out = fp(data, "frr-far", "--dataset", other, "--enroll-impressions", "1")
        check(rc == 1 and "the set is for chip type 10, the phone's sensor is chip type 14" in out, "another chip: " + out)
        rc, out = fp(data, "frr-far", "--dataset", ds, "--enroll-impressions", str(IMPRESSIONS))
        check(rc == 1 and "leaves none to authenticate" in out, "no impressions left: " + out)
        rc, out = fp(data, "frr-far", "--dataset", os.path.join(tmp, "none"))
        check(rc == 1 and "truth.csv" in out, "no set: " + out)

        results = accuracy_run(data, ds)
        h = Harness(data, tmp)
        base = open(os.path.join(ds, "base.raw"), "rb").read()
        fingers = frames(ds)
        count_again(h, base, fingers, results[2][2][0])
        edge_cases(h, base, fingers)
        test_and_dump(h, run, data)
        check(run.up(), "the phone still runs: " + run.console())
    finally:
        run.stop()

    # Without the engineering switch the harness is not served.
    run = Run(data)
    try:
        check(run.wait_for("serving normal-world clients on", 120), "the phone boots again: " + run.console())
        rc, out = fp(data, "frr-far", "--dataset", ds, "--safe-class", "2")
        check(rc == 1 and "boot it with --engineering" in out, "without the switch: " + out)
    finally:
        run.stop()
    print("fp frr-far phone ok")


main()
