#!/usr/bin/env python3
"""A whole loop iteration of compassd under its stand-in (two ioctls per
sensor, the tilt-corrected remap, both charger files opened and read, four
log lines, the library step and the posture write), in real time per
sample, beside the 5 ms period it must keep pace with.

usage: compassd_loop_bench.py <compassd> <LD_PRELOAD value> [samples]
"""
import os
import subprocess
import sys
import tempfile
import time

COMPASSD, PRELOAD = sys.argv[1], sys.argv[2]
SAMPLES = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
POWER = "sys/devices/platform/battery/power_supply"

with tempfile.TemporaryDirectory(prefix="compassd_bench_") as root:
    os.makedirs(os.path.join(root, "fs", "data"))
    for name, value in (("ac", "1"), ("usb", "0")):
        os.makedirs(os.path.join(root, "fs", POWER, name))
        with open(os.path.join(root, "fs", POWER, name, "online"), "w") as f:
            f.write(value + "\n")
    cfg = os.path.join(root, "cfg")
    with open(cfg, "w") as f:
        f.write(f"seed=2\npostures={SAMPLES}\nperiod=0,5\nmotion=1000000\n")
    env = dict(os.environ, TEE_DATA_DIR=root, COMPASS_SIM_CONFIG=cfg,
               ANDROID_LOG_FILE=os.path.join(root, "log"), LD_PRELOAD=PRELOAD)
    start = time.perf_counter()
    proc = subprocess.run([COMPASSD], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        print(f"compassd ended with {proc.returncode}")
        sys.exit(1)
    per = elapsed / SAMPLES * 1e6
    print(f"compassd loop iteration under the stand-in at a 5 ms period: {per:.1f} us per sample "
          f"= {per / 5000:.4f} of the period ({SAMPLES} samples, start-up included)")
