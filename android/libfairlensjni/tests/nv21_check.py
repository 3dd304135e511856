#!/usr/bin/env python3
"""libfairlensjni's NV21 converters against a transcription of their integer
equations (exact), against BT.601 limited-range floating point (within 2),
and on their edge cases: black, white, round trips, odd and short sizes."""
import subprocess
import sys

import os

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nv21_reference import ref_from_nv21, ref_to_nv21  # noqa: E402

PROBE = sys.argv[1]
rng = np.random.default_rng(1601)
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print(f"FAIL {what} {detail}")


def run(fn, w, h, src, alpha=None):
    args = [PROBE, fn, str(w), str(h)] + ([str(alpha)] if alpha is not None else [])
    out = subprocess.run(args, input=bytes(src), capture_output=True, check=True).stdout
    return out[0], np.frombuffer(out[1:], np.uint8)


def float_bt601(nv, w, h):
    y = nv[: w * h].reshape(h, w).astype(float)
    vu = nv[w * h: w * h * 3 // 2].reshape(h // 2, w // 2, 2).astype(float)
    v = np.repeat(np.repeat(vu[:, :, 0], 2, axis=0), 2, axis=1) - 128
    u = np.repeat(np.repeat(vu[:, :, 1], 2, axis=0), 2, axis=1) - 128
    # ITU-R BT.601, limited range: Y' in 16..235, Cb and Cr in 16..240.
    yy = (y - 16) * 255 / 219
    kr, kb = 0.299, 0.114
    kg = 1 - kr - kb
    cr, cb = v * 255 / 224, u * 255 / 224
    r = yy + 2 * (1 - kr) * cr
    b = yy + 2 * (1 - kb) * cb
    g = yy - 2 * (1 - kb) * kb / kg * cb - 2 * (1 - kr) * kr / kg * cr
    return np.clip(np.rint(np.stack([r, g, b], axis=-1)), 0, 255)


ORDERS = {"rgb": ([0, 1, 2], 3), "bgr": ([2, 1, 0], 3), "rgba": ([0, 1, 2], 4), "bgra": ([2, 1, 0], 4)}

# Random frames: exact equality with the transcription, every layout.
for w, h in ((2, 2), (6, 4), (64, 48), (322, 242)):
    nv = rng.integers(0, 256, w * h * 3 // 2, dtype=np.uint8)
    want = ref_from_nv21(nv, w, h)
    for fn, (idx, size) in ORDERS.items():
        code, out = run(fn, w, h, nv, 77 if size == 4 else None)
        img = out[: w * h * size].reshape(h, w, size)
        check(f"{fn} {w}x{h} returns 1", code == 1)
        check(f"{fn} {w}x{h} equals the equations", np.array_equal(img[:, :, idx], want))
        if size == 4:
            check(f"{fn} {w}x{h} alpha", np.all(img[:, :, 3] == 77))
        check(f"{fn} {w}x{h} writes no further", np.all(out[w * h * size:] == 0xAB))
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    for fn, idx in (("rgba2nv21", [0, 1, 2]), ("bgra2nv21", [2, 1, 0])):
        code, out = run(fn, w, h, rgba.reshape(-1))
        check(f"{fn} {w}x{h} returns 1", code == 1)
        check(f"{fn} {w}x{h} equals the equations",
              np.array_equal(out[: w * h * 3 // 2], ref_to_nv21(rgba[:, :, idx], w, h)))
        check(f"{fn} {w}x{h} writes no further", np.all(out[w * h * 3 // 2:] == 0xAB))

# Within 2 of BT.601 in floating point, on legal limited-range values.
w, h = 256, 128
nv = np.concatenate([rng.integers(16, 236, w * h), rng.integers(16, 241, w * h // 2)]).astype(np.uint8)
_, out = run("rgb", w, h, nv)
diff = np.abs(out[: w * h * 3].reshape(h, w, 3).astype(float) - float_bt601(nv, w, h))
check("within 2 of BT.601", diff.max() <= 2, f"largest difference {diff.max()}")
print(f"NV21 to RGB: largest difference from BT.601 floating point {diff.max():.0f}")

# Black and white.
for luma, want in ((16, 0), (235, 255)):
    nv = np.array([luma] * 4 + [128, 128], np.uint8)
    _, out = run("rgb", 2, 2, nv)
    check(f"luma {luma} gives {want}", np.all(out[:12] == want), str(out[:12]))

# A uniform RGBA colour round-trips within the equations' rounding.
worst = 0
for colour in rng.integers(0, 256, (200, 3)):
    rgba = np.tile(np.append(colour, 255).astype(np.uint8), 4 * 4)
    _, nv = run("rgba2nv21", 4, 4, rgba)
    _, back = run("rgba", 4, 4, nv[:24], 0)
    img = back[:64].reshape(16, 4)
    worst = max(worst, int(np.abs(img[:, :3].astype(int) - colour).max()))
    check("round trip alpha 0", np.all(img[:, 3] == 0))
check("uniform round trip within rounding", worst <= 2, str(worst))
print(f"uniform RGBA round trip: largest difference {worst}")

# Odd, short, zero and negative sizes return 0 and leave the destination alone.
for w, h in ((3, 2), (2, 1), (2, 3), (1, 1), (0, 2), (2, 0), (-2, 2), (4, -4)):
    for fn in list(ORDERS) + ["rgba2nv21", "bgra2nv21"]:
        code, out = run(fn, w, h, np.zeros(64, np.uint8))
        check(f"{fn} {w}x{h} refused", code == 0 and np.all(out == 0xAB))

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all converter checks passed")
