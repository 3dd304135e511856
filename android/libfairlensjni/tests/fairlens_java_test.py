#!/usr/bin/env python3
"""The Java program drives libfairlensjni under -Xcheck:jni; its frames are
checked here against a transcription of rgba -> nv21 -> filter -> nv21 ->
rgba, and the log against the bridge's lines.

usage: fairlens_java_test.py <java> <classes dir> <library dir> <LD_PRELOAD value>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nv21_reference import ref_from_nv21, ref_to_nv21  # noqa: E402

JAVA, CLASSES, LIBDIR, PRELOAD = sys.argv[1:5]
BRIGHTNESS = 20  # the level the program sets; the stand-in adds it to every luma byte
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print(f"FAIL {what} {detail}")


with tempfile.TemporaryDirectory(prefix="fairlens_") as tmp:
    log = os.path.join(tmp, "log.txt")
    env = dict(os.environ, ANDROID_LOG_FILE=log, FAIRLENS_VENDOR_STATS=os.path.join(tmp, "stats"),
               LD_PRELOAD=PRELOAD)
    # The JVM handles its own faults (safepoints, null checks): a sanitizer
    # runtime must leave SIGSEGV to it and not report the JVM's own leaks.
    env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"
    proc = subprocess.run([JAVA, "-Xcheck:jni", f"-Djava.library.path={LIBDIR}", "-cp", CLASSES,
                           "FairlensBridgeTest", "test", tmp, os.path.join(tmp, "stats")],
                          env=env, capture_output=True, text=True, timeout=300)
    out = proc.stdout + proc.stderr
    for line in proc.stdout.splitlines():
        if line.startswith("FAIL"):
            check(line[5:], False)
    check("the Java program passes", proc.returncode == 0, f"rc {proc.returncode}\n{out[-3000:]}")
    check("the program ran its checks", "failures=0" in proc.stdout, proc.stdout[-500:])
    check("no -Xcheck:jni warning", "WARNING" not in out, "\n".join(l for l in out.splitlines() if "WARNING" in l))
    print(f"{proc.stdout.count(chr(10) + 'ok ') + proc.stdout.startswith('ok ')} checks in Java")

    # The RGBA frame: recomputed from its input.
    w, h = 320, 240
    rgba = np.frombuffer(open(os.path.join(tmp, "rgba_in.bin"), "rb").read(), np.uint8).reshape(h, w, 4)
    got = np.frombuffer(open(os.path.join(tmp, "rgba_out.bin"), "rb").read(), np.uint8).reshape(h, w, 4)
    nv = ref_to_nv21(rgba[:, :, :3], w, h).copy()
    nv[: w * h] = np.clip(nv[: w * h].astype(int) + BRIGHTNESS, 0, 255)
    want = ref_from_nv21(nv, w, h)
    check("RGBA written back as rgba -> nv21 -> filter -> nv21 -> rgba",
          np.array_equal(got[:, :, :3], want), f"{np.count_nonzero(got[:, :, :3] != want)} bytes differ")
    check("RGBA alpha 0", np.all(got[:, :, 3] == 0))

    # The natives' start lines, debug priority, tag Tembril_C.
    text = open(log, errors="replace").read()
    for name in ("GetVersion", "Init", "UnInit", "SetFeatureLevel", "GetFeatureLevel", "FaceDetect", "Process"):
        line = f"3 Tembril_C Java_com_tembril_lib_Fairlens4ImageJni_{name} start\n"
        check(f"log line of {name}", line in text)
    check("two Init start lines before the first UnInit",
          text.count("Java_com_tembril_lib_Fairlens4ImageJni_Init start") == 3)
    check("the null image is logged", "6 Tembril_C ConverMyColorArrayToNative GetObjectClass Error \n" in text)

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all Java bridge checks passed")
