#!/usr/bin/env python3
"""End-to-end runs of the unchanged compassd under its sensor stand-in (the
drivers, the virtual clock and the synthetic field with known truth), the
normal-world file root and the log sink.

usage: compassd_run_test.py <compassd> <LD_PRELOAD value> <scenario>
"""
import csv
import math
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import numpy as np

COMPASSD, PRELOAD, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
POWER = "sys/devices/platform/battery/power_supply"
NOISE = 0.2  # sigma of the magnetometer, scaled units (raw = scaled / 0.036)
TRAP_TABLE = [0.286] * 8 + [0.235, 0.195, 0.163, 0.137, 0.115, 0.096, 0.08, 0.067, 0.055,
                            0.044, 0.035, 0.026, 0.019, 0.012, 0.006]

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")
        print(f"FAIL {what} {detail}")


class Run:
    def __init__(self, config, ac="0", usb="0", cali=None, preload=None):
        self.root = tempfile.mkdtemp(prefix="compassd_")
        self.fs = os.path.join(self.root, "fs")
        os.makedirs(os.path.join(self.fs, "data"))
        for name, value in (("ac", ac), ("usb", usb)):
            os.makedirs(os.path.join(self.fs, POWER, name))
            if value is not None:
                with open(os.path.join(self.fs, POWER, name, "online"), "w") as f:
                    f.write(value + "\n")
        self.cali_path = os.path.join(self.fs, "data", "rmq_cali")
        if cali is not None:
            with open(self.cali_path, "wb") as f:
                f.write(cali)
        cfg = os.path.join(self.root, "compass.cfg")
        with open(cfg, "w") as f:
            f.write("\n".join(config) + "\n")
        env = dict(os.environ, TEE_DATA_DIR=self.root, COMPASS_SIM_CONFIG=cfg,
                   COMPASS_SIM_POSTURE=os.path.join(self.root, "posture.csv"),
                   COMPASS_SIM_TRUTH=os.path.join(self.root, "truth.csv"),
                   ANDROID_LOG_FILE=os.path.join(self.root, "log.txt"),
                   LD_PRELOAD=PRELOAD if preload is None else preload)
        proc = subprocess.run([COMPASSD], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=120)
        self.rc = proc.returncode
        self.stderr = proc.stderr.decode(errors="replace")
        self.log = open(os.path.join(self.root, "log.txt"), errors="replace").read()
        if not os.path.exists(os.path.join(self.root, "posture.csv")):
            self.postures, self.truth = [], {}
            return
        self.postures = list(csv.DictReader(open(os.path.join(self.root, "posture.csv"))))
        meta, rows = {}, []
        for line in open(os.path.join(self.root, "truth.csv")):
            if line.startswith("# "):
                k, v = line[2:].strip().split("=")
                meta[k] = v
        rows = [r for r in csv.DictReader(l for l in open(os.path.join(self.root, "truth.csv"))
                                          if not l.startswith("#"))]
        self.truth = {int(r["sample"]): r for r in rows}
        self.soft_iron = np.array(meta["soft_iron"].split(","), float).reshape(3, 3)
        self.hard_iron = np.array(meta["hard_iron"].split(","), float)

    def count(self, text):
        return self.log.count(text)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def vec(row, *keys):
    return np.array([float(row[k]) for k in keys])


def trap(azimuth):
    """The expected pull of a still azimuth towards the nearest multiple of 45."""
    n = int(azimuth / 45)
    if azimuth - 45 * n > 22.5:
        n += 1
    target = 0 if n > 7 else 45 * n
    e = target - azimuth
    if e < -180:
        e += 360
    return azimuth + TRAP_TABLE[int(abs(e))] * e if abs(e) < 22.5 else azimuth


def angle_diff(a, b):
    return (a - b + 180) % 360 - 180


def check_library_input(run, what):
    """Every sample the collector took is exactly the generator's vector: the
    daemon's tilt, remap and charger corrections undo the stand-in's."""
    prev, checked, worst = 0, 0, 0.0
    for p in run.postures:
        num = int(p["set_num"])
        if num == prev + 1 or (num == 1 and prev != 0):
            want = vec(run.truth[int(p["sample"])], "lib_x", "lib_y", "lib_z")
            got = vec(p, "set_last_x", "set_last_y", "set_last_z")
            worst = max(worst, np.max(np.abs(got - want)))
            checked += 1
        prev = num
    check(f"{what}: samples taken", checked > 50, str(checked))
    check(f"{what}: library input equals the generator's vector", worst < 0.06, f"{worst}")
    return checked


def check_holds(run, holds, start, what, settle=150):
    """The heading at still poses is the truth, trap pull included, within 3 degrees."""
    by_sample = {int(p["sample"]): p for p in run.postures}
    at = start
    worst = 0.0
    for samples, heading in holds:
        for s in range(at + settle, at + samples):
            if s in by_sample:
                az = int(by_sample[s]["azimuth"]) / 200.0
                worst = max(worst, abs(angle_diff(az, trap(heading))))
        at += samples
    check(f"{what}: heading within 3 degrees at still poses", worst < 3.0, f"worst {worst:.2f}")
    print(f"{what}: worst heading error at still poses {worst:.2f} degrees")


def cali_record(s, h):
    v = [int(x * 1000) for x in s.flatten()] + [int(x * 10) for x in h]
    v.append(struct.unpack("<h", struct.pack("<H", sum(v) & 0xFFFF))[0])
    text = " ".join(str(x) for x in v).encode()
    return text + b"\0" * (128 - len(text))


def parse_cali(data):
    v = [int(x) for x in data.split(b"\0")[0].split(b" ")]
    return v


MOTION_HOLDS = [(400, 30), (400, 75), (400, 160), (400, 250), (400, 340)]


def scenario_calibration():
    holds = MOTION_HOLDS
    config = ["seed=11", f"noise={NOISE}", "accel_noise=20", "postures=3200", "reg60=0x9f",
              "reg61=0x20", "reg62=0xe0", "motion=1200"]
    config += [f"hold={n},{h}" for n, h in holds]
    # The charger files change between samples: AC on, USB on, AC file gone.
    config += ["charger=200,ac=1 usb=0", "charger=400,ac=0 usb=1", "charger=600,ac=missing usb=0",
               "charger=800,ac=0 usb=0"]
    run = Run(config)
    check("exit after the configured postures", run.rc == 0, f"rc {run.rc} {run.stderr[-500:]}")
    check("postures written", len(run.postures) == 3200, str(len(run.postures)))
    check("start line", run.count("[kx4608e] service start!!!") == 1)
    check("layout line", run.count("[kx4608e] layout = 7\n") == 1)

    # Accuracy: 1 until the library reports a nonzero accuracy, then 3.
    acc = [int(p["accuracy"]) for p in run.postures]
    check("posture accuracy starts at 1", acc[0] == 1, str(acc[:3]))
    first3 = acc.index(3) if 3 in acc else None
    check("accuracy 3 reached", first3 is not None and first3 < 600, str(first3))
    check("accuracy stays 3 at still poses", all(a == 3 for a in acc[1200:]), str(set(acc[1200:])))

    # The calibration file: 128 bytes, 13 values, their checksum, mode 0644.
    data = open(run.cali_path, "rb").read()
    check("file size", len(data) == 128, str(len(data)))
    check("file mode", stat.S_IMODE(os.stat(run.cali_path).st_mode) == 0o644 & ~current_umask())
    v = parse_cali(data)
    check("13 values", len(v) == 13, str(v))
    wrap = struct.unpack("<h", struct.pack("<H", sum(v[:12]) & 0xFFFF))[0]
    check("checksum", v[12] == wrap, f"{v[12]} vs {wrap}")
    s = np.array(v[:9], float).reshape(3, 3) / 1000
    h = np.array(v[9:12], float) / 10
    s_err = np.max(np.abs(s - run.soft_iron))
    h_err = np.max(np.abs(h - run.hard_iron))
    check("soft iron within 0.02 of the truth", s_err <= 0.02, f"{s_err}\n{s}\n{run.soft_iron}")
    check("hard iron within 1.0 of the truth", h_err <= 1.0, f"{h_err} {h} {run.hard_iron}")
    print(f"calibration (noise sigma {NOISE}): soft iron error {s_err:.4f}, hard iron error {h_err:.3f}")

    check_library_input(run, "calibration")
    check_holds(run, holds, 1200, "calibration")

    # Calibrated field back in raw counts: about 45 / 0.036 long.
    lengths = [np.linalg.norm(vec(p, "mag_x", "mag_y", "mag_z")) * 0.036 for p in run.postures[1400:]]
    check("calibrated field length", abs(np.mean(lengths) - 45) < 1.0, str(np.mean(lengths)))

    # Entries 6-8: the accelerometer in m/s^2, scaled once and truncated.
    bad = 0
    for p in run.postures:
        t = run.truth[int(p["sample"])]
        raw = [int(round(float(t[k]))) for k in ("acc_x", "acc_y", "acc_z")]
        want = [math.trunc(float(np.float32(r) * np.float32(0.001))) for r in raw]
        if [int(p["acc_x"]), int(p["acc_y"]), int(p["acc_z"])] != want:
            bad += 1
    check("posture acceleration entries", bad == 0, f"{bad} differ")

    # Charger: AC adds its offset (checked through the library input above)
    # and logs AC_CHARGE; USB logs USB_CHARGE; a missing AC file logs and
    # counts as no charger.
    states = [int(run.truth[i]["charger"]) for i in sorted(run.truth)]
    check("AC samples logged", run.count("[kx4608e] AC_CHARGE\n") == states.count(1),
          f"{run.count('[kx4608e] AC_CHARGE')} vs {states.count(1)}")
    check("USB samples logged", run.count("[kx4608e] USB_CHARGE\n") == states.count(2))
    check("missing AC file logged", run.count("[kx4608e]NOT READE AC_ONLINE_PATH\n") == 200,
          str(run.count("NOT READE AC_ONLINE_PATH")))
    check("charger line", "[kx4608e] charger: AC = 49, USB = 48!!!\n" in run.log)
    check("charger state line", "[kx4608e] charger: ret = 2 \n" in run.log)

    # Rate 50 from the 20 ms period: sets of 100.
    check("rate 50", all(int(p["odr"]) == 50 for p in run.postures[1:]))
    check("set size 100", all(int(p["set_size"]) == 100 for p in run.postures[1:]))
    run.close()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def scenario_restart():
    s = np.array([[1.03, 0, 0], [0.05, 0.98, 0], [-0.12, 0.08, 1 / (1.03 * 0.98)]])
    h = np.array([22.0, -17.5, 31.0])
    holds = [(300, 20), (300, 110), (300, 200), (300, 300)]
    config = ["seed=5", f"noise={NOISE}", "postures=1200",
              "soft_iron=" + ",".join(f"{x:.9f}" for x in s.flatten()),
              "hard_iron=" + ",".join(str(x) for x in h)]
    config += [f"hold={n},{hd}" for n, hd in holds]
    rec = cali_record(s, h)
    run = Run(config, cali=rec)
    first = run.postures[0]
    loaded_s = np.array([float(first[f"s{i}{j}"]) for i in range(3) for j in range(3)]).reshape(3, 3)
    loaded_h = vec(first, "h0", "h1", "h2")
    check("restart loads the soft iron", np.allclose(loaded_s, np.trunc(s * 1000) / 1000, atol=1e-6),
          str(loaded_s))
    check("restart loads the hard iron", np.allclose(loaded_h, np.trunc(h * 10) / 10, atol=1e-5),
          str(loaded_h))
    check_holds(run, holds, 0, "restart")
    run.close()

    # A bad or missing file: the identity and no offset.
    good = rec.split(b"\0")[0]
    vals = good.split(b" ")
    off = vals[:12] + [str(int(vals[12]) + 1).encode()]
    bad_files = {
        "missing": None,
        "checksum off by one": b" ".join(off),
        "short": b" ".join(vals[:11]),
        "long": b" " * 120 + good,
        "non-numeric": b"one two three",
        "empty": b"",
    }
    for what, content in bad_files.items():
        run = Run(["seed=5", "postures=5", "hold=10,0"], cali=content)
        first = run.postures[0]
        got_s = np.array([float(first[f"s{i}{j}"]) for i in range(3) for j in range(3)])
        got_h = vec(first, "h0", "h1", "h2")
        check(f"{what} calibration file: identity", np.array_equal(got_s, np.eye(3).flatten()), str(got_s))
        check(f"{what} calibration file: no offset", np.array_equal(got_h, np.zeros(3)), str(got_h))
        check(f"{what} calibration file: runs", run.rc == 0 and len(run.postures) == 5)
        run.close()


def scenario_layout():
    # Board layouts 7 and 8 remap the axes differently; the stand-in undoes
    # each as the daemon applies it, so the library sees the same field.
    for layout in (7, 8):
        holds = [(300, 60), (300, 200)]
        config = [f"layout={layout}", "seed=3", "noise=0.05", "postures=900",
                  "soft_iron=1,0,0,0,1,0,0,0,1", "hard_iron=0,0,0", "motion=300"]
        config += [f"hold={n},{h}" for n, h in holds]
        run = Run(config)
        check(f"layout {layout} logged", run.count(f"[kx4608e] layout = {layout}\n") == 1)
        check_library_input(run, f"layout {layout}")
        check_holds(run, holds, 300, f"layout {layout}")
        run.close()
    # Register 0 holding another chip id: no tilts are read, none applied.
    run = Run(["reg0=5", "reg60=0x9f", "seed=3", "postures=400", "motion=400"])
    check_library_input(run, "no tilt chip")
    run.close()


def scenario_rate():
    # Periods reported by the driver, from sample k on.
    config = ["seed=8", "postures=1400", "motion=100000",
              "period=0,20",    # rate 50
              "period=200,250",  # 1000/250 = 4 < 5: rate unchanged
              "period=300,0",    # ignored: the period stays 250 ms
              "period=350,-5",   # ignored
              "period=400,5",    # rate 200, sets capped at 300
              "period=700,6",    # rate 166
              "period=900,20",   # rate 50
              "pause=1100,300"]  # a 300 ms pause restarts collection
    run = Run(config)
    check("rate run ends", run.rc == 0 and len(run.postures) == 1400, f"{run.rc} {len(run.postures)}")
    by = {int(p["sample"]): p for p in run.postures}

    def region(a, b):
        return [by[s] for s in range(a + 2, b) if s in by]

    for (a, b), odr, size in (((0, 200), 50, 100), ((200, 400), 50, 100), ((400, 700), 200, 300),
                              ((700, 900), 166, 300), ((900, 1100), 50, 100)):
        ps = region(a, b)
        check(f"rate {odr} in samples {a}-{b}", all(int(p["odr"]) == odr for p in ps),
              str(sorted({p["odr"] for p in ps})))
        check(f"set size {size} in samples {a}-{b}", all(int(p["set_size"]) == size for p in ps))

    def spacing(a, b):
        t = [int(by[s]["time_us"]) for s in range(a + 2, b) if s in by and s - 1 in by]
        return {int(by[s]["time_us"]) - int(by[s - 1]["time_us"]) for s in range(a + 2, b)
                if s in by and s - 1 in by}

    check("20 ms between samples", spacing(0, 200) == {20000}, str(spacing(0, 200)))
    check("250 ms between samples", spacing(200, 300) == {250000}, str(spacing(200, 300)))
    check("period 0 keeps 250 ms", spacing(300, 350) == {250000}, str(spacing(300, 350)))
    check("negative period keeps 250 ms", spacing(350, 400) == {250000}, str(spacing(350, 400)))
    check("5 ms between samples", spacing(400, 700) == {5000}, str(spacing(400, 700)))
    check("6 ms between samples", spacing(700, 900) == {6000}, str(spacing(700, 900)))
    # Gaps above 200 ms (every 250 ms sample) restart collection: the set
    # never holds more than one sample.
    check("250 ms periods restart collection", all(int(p["set_num"]) <= 1 for p in region(200, 400)))
    # The pause falls within sample 1100; the next cycle sees the gap.
    before = int(by[1100]["set_num"])
    after = int(by[1101]["set_num"])
    check("the pause restarts collection", before > 5 and after <= 1, f"{before} -> {after}")
    run.close()


def scenario_faults():
    drop_mag_text = {100: "1 2", 101: "zz 1 2", 102: "100000000 1 2", 103: "", 104: "12 34"}
    drop_acc_text = {110: "1 2", 111: "fffff zz", 112: "123456789 0 0", 113: "-"}
    config = ["seed=4", "postures=400", "motion=100000",
              "fail=0x80048503,50",   # gsensor read: the 50th call
              "fail=0x40048309,60",   # posture write
              "fail=0x80048303,70",   # magnetometer read
              "fail=0x8004831d,80",   # period read
              "fail=0x80048320,90",   # open status
              "fail=0x80048306,1",    # first register read: tilts retried next sample
              "acc_text=120,0 0 0",   # zero acceleration
              "acc_text=121,ffff 8000 7fff",
              "mag_text=122,7fffffff 80000000 ffffffff",
              "not_opened=135"]
    config += [f"mag_text={k},{v}" for k, v in drop_mag_text.items()]
    config += [f"acc_text={k},{v}" for k, v in drop_acc_text.items()]
    run = Run(config)
    check("faults run ends cleanly", run.rc == 0, f"rc {run.rc}\n{run.stderr[-2000:]}")
    check("faults run writes every posture", len(run.postures) == 400, str(len(run.postures)))
    samples = [int(p["sample"]) for p in run.postures]
    # Samples whose magnetometer text was consumed but that were dropped.
    dropped = {0}  # the failed register read
    dropped |= set(drop_mag_text) | set(drop_acc_text)
    # The 50th gsensor read and the 60th posture write fall on samples that
    # the earlier drops shift; find them from the truth order.
    missing = sorted(set(range(max(samples) + 1)) - set(samples))
    check("only the failed samples are missing", set(missing) >= dropped and len(missing) == len(dropped) + 2,
          f"missing {missing}, expected {sorted(dropped)} and two more")
    for line, n in (("ioctl fail: GSENSOR_IOCTL_READ_SENSORDATA!!!", 1 + len(drop_acc_text)),
                    ("ioctl fail: MSENSOR_IOCTL_SET_POSTURE!!!", 1),
                    ("ioctl fail: MSENSOR_IOCTL_READ_SENSORDATA!!!", 1 + len(drop_mag_text)),
                    ("ioctl fail: ECOMPASS_IOC_GET_DELAY!!!", 1),
                    ("ioctl fail: ECOMPASS_IOC_GET_OPEN_STATUS!!!", 1),
                    ("ioctl fail: MSENSOR_IOCTL_READ_REGISTER!!!", 1),
                    ("Orientation sensor is not opened!!!", 1)):
        check(f"log '{line}'", run.count(line) == n, f"{run.count(line)} vs {n}")
    by = {int(p["sample"]): p for p in run.postures}
    zero = by.get(120)
    check("zero acceleration gives a level posture", zero is not None and zero["pitch"] == "0"
          and zero["roll"] == "0" and zero["acc_x"] == "0", str(zero))
    ext = by.get(121)
    check("16-bit accelerometer values", ext is not None and
          [ext["acc_x"], ext["acc_y"], ext["acc_z"]] == ["0", "-32", "32"], str(ext))
    run.close()


def scenario_startup():
    # Without the sensor drivers the daemon cannot start.
    no_devices = ":".join(p for p in PRELOAD.split(":") if "compass_sim" not in p)
    run = Run(["postures=5"], preload=no_devices)
    check("no gsensor: exit -1", run.rc == 255, str(run.rc))
    check("no gsensor: line", run.count("6 compassd [kx4608e] Cannot open gsensor!!!\n") == 1, run.log)
    run.close()
    # A failed layout request ends it; a failed chip information request does not.
    run = Run(["postures=5", "fail=0x80048322,1"])
    check("no layout: exit -1", run.rc == 255, str(run.rc))
    check("no layout: line", run.count("[kx4608e] Cannot get msensor layout!!!\n") == 1)
    check("no layout: no postures", len(run.postures) == 0)
    run.close()
    run = Run(["postures=5", "fail=0x80048302,1"])
    check("no chip information: runs", run.rc == 0 and len(run.postures) == 5, str(run.rc))
    check("no chip information: line", run.count("[kx4608e] ioctl fail: MSENSOR_IOCTL_READ_CHIPINFO!!!\n") == 1)
    check("start line at priority 4", run.count("4 compassd [kx4608e] service start!!!") == 1)
    run.close()
    out = subprocess.run([COMPASSD, "--help"], capture_output=True, text=True)
    check("--help", out.returncode == 0 and "Usage: compassd" in out.stdout, out.stdout)
    out = subprocess.run([COMPASSD, "--bogus"], capture_output=True, text=True)
    check("unknown argument", out.returncode == 2 and "unknown argument '--bogus'" in out.stderr, out.stderr)


{"startup": scenario_startup, "calibration": scenario_calibration, "restart": scenario_restart, "layout": scenario_layout,
 "rate": scenario_rate, "faults": scenario_faults}[SCENARIO]()
if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print(f"{SCENARIO}: all checks passed")
