#!/usr/bin/env python3
"""The compass library's sphere and ellipsoid fits against numpy's
least-squares solution of the same equations, and its orientation against
a transcription of the orientation formulas, on generated data."""
import subprocess
import sys

import numpy as np

PROBE = sys.argv[1]
rng = np.random.default_rng(20170303)


def probe(text):
    out = subprocess.run([PROBE], input=text, capture_output=True, text=True, check=True)
    return out.stdout.split("\n")


def set_text(cmd, pts):
    return f"{cmd} {len(pts)}\n" + "".join(f"{x:.6f} {y:.6f} {z:.6f}\n" for x, y, z in pts)


def random_soft_iron():
    s00, s11 = rng.uniform(0.95, 1.05, 2)
    s = np.array([[s00, 0, 0], [rng.uniform(-0.08, 0.08), s11, 0],
                  [rng.uniform(-0.25, 0.25), rng.uniform(-0.25, 0.25), 1 / (s00 * s11)]])
    return s


def distorted_set(n, noise, centre_spread=30.0):
    """Field directions over the sphere, distorted by S^-1 and offset by h."""
    s = random_soft_iron()
    h = rng.uniform(-centre_spread, centre_spread, 3)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    pts = (np.linalg.inv(s) @ (45.0 * d).T).T + h + rng.normal(0, noise, (n, 3))
    return pts.astype(np.float32).astype(np.float64), s, h


def np_sphere(p):
    x, y, z = p.T
    a = np.column_stack([x, y, z, -np.ones_like(x)])
    sol = np.linalg.lstsq(a, x * x + y * y + z * z, rcond=None)[0]
    c = sol[:3] / 2
    return c, np.sqrt(c @ c - sol[3])


def np_ellipsoid(p):
    x, y, z = p.T
    a9 = np.column_stack([x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z, 2 * x, 2 * y, 2 * z])
    q = np.linalg.lstsq(a9, np.ones_like(x), rcond=None)[0]
    amat = np.array([[q[0], q[3], q[4]], [q[3], q[1], q[5]], [q[4], q[5], q[2]]])
    c = -np.linalg.solve(amat, q[6:9])
    x, y, z = (p - c).T
    a6 = np.column_stack([x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z])
    a, b, cc, d, e, f = np.linalg.lstsq(a6, np.ones_like(x), rcond=None)[0]
    l22 = np.sqrt(cc)
    l20, l21 = e / l22, f / l22
    l11 = np.sqrt(b - f * f / cc)
    l10 = (d - e * f / cc) / l11
    l00 = np.sqrt(a - e * e / cc - l10 * l10)
    l = np.array([[l00, 0, 0], [l10, l11, 0], [l20, l21, l22]])
    return c, l * (1.0 / (l00 * l11 * l22)) ** (1.0 / 3.0)


failures = 0


def check(what, ok, detail=""):
    global failures
    if not ok:
        failures += 1
        print(f"FAIL {what} {detail}")


# Sphere and ellipsoid fits: the set sizes the collector uses (20 at 10 Hz,
# 100 at 50 Hz, 300 at the cap), raw sets and sets centred on their sphere.
worst_s = worst_c = 0.0
for n in (20, 100, 300):
    for trial in range(6):
        pts, s_true, h_true = distorted_set(n, 0.2)
        if trial % 2:
            pts = pts - np_sphere(pts)[0]  # centred, as the collector hands it on
            pts = pts.astype(np.float32).astype(np.float64)
        out = probe(set_text("sphere", pts) + set_text("ellipsoid", pts))
        sp = out[0].split()
        c_ref, r_ref = np_sphere(pts)
        check(f"sphere n={n}", sp[0] == "ok")
        c = np.array(sp[1:4], float)
        r = float(sp[4])
        check(f"sphere centre n={n}", np.allclose(c, c_ref, atol=2e-3), f"{c} vs {c_ref}")
        check(f"sphere radius n={n}", abs(r - r_ref) < 2e-3, f"{r} vs {r_ref}")
        el = out[1].split()
        check(f"ellipsoid status n={n}", el[0] == "0", out[1])
        c = np.array(el[1:4], float)
        s = np.array(el[4:13], float).reshape(3, 3)
        c_ref, s_ref = np_ellipsoid(pts)
        worst_c = max(worst_c, np.max(np.abs(c - c_ref)))
        worst_s = max(worst_s, np.max(np.abs(s - s_ref)))
        check(f"ellipsoid centre n={n}", np.allclose(c, c_ref, atol=2e-2), f"{c} vs {c_ref}")
        check(f"ellipsoid soft iron n={n}", np.allclose(s, s_ref, atol=1e-3), f"\n{s}\nvs\n{s_ref}")
        check(f"lower-triangular n={n}", s[0, 1] == 0 and s[0, 2] == 0 and s[1, 2] == 0)
        check(f"determinant 1 n={n}", abs(np.linalg.det(s) - 1) < 1e-4)
print(f"fits: largest difference from numpy: centre {worst_c:.2e}, soft iron {worst_s:.2e}")

# Identical samples: both fits are singular.
same = np.tile([[12.5, -3.25, 40.0]], (30, 1))
out = probe(set_text("sphere", same) + set_text("ellipsoid", same))
check("identical sphere", out[0] == "fail", out[0])
check("identical ellipsoid", out[1].split()[0] != "0", out[1])


# Orientation: the formulas, transcribed, on vectors of known rotations.
def ref_orientation(acc, mag):
    a = np.asarray(acc, float)
    norm = np.linalg.norm(a)
    if norm == 0:
        n = np.zeros(3)
        pitch = roll = 0.0
    else:
        n = a / norm
        roll = np.arcsin(n[0])
        s = -1.0 if n[2] < 0 else 1.0
        pitch = np.arctan2(-n[1], s * n[0] * np.sin(roll) + n[2] * np.cos(roll))
    mx, my, mz = mag
    sp, cp, sr, cr = np.sin(pitch), np.cos(pitch), np.sin(roll), np.cos(roll)
    if n[2] < 0:
        y = -my * cp + mx * sp * sr - mz * sp * cr
        x = -mx * cr - mz * sr
    else:
        y = my * cp + mx * sp * sr + mz * sp * cr
        x = mx * cr - mz * sr
    if y == 0:
        az = 4.712389 if x > 0 else 1.5707964
    else:
        az = np.arctan2(-x, y)
        if az < 0:
            az += 2 * np.pi
    return az, pitch, roll


def rot(axis, a):
    c, s = np.cos(a), np.sin(a)
    return {"x": np.array([[1, 0, 0], [0, c, -s], [0, s, c]]),
            "y": np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]),
            "z": np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])}[axis]


field = 45 * np.array([0, np.cos(np.radians(60)), -np.sin(np.radians(60))])
gravity = np.array([0, 0, 9.807])
cases = []
for heading in (0, 30, 90, 135, 200, 315):
    for pitch, roll in ((0, 0), (20, -10), (-35, 25), (120, 5), (150, -5), (0, 180), (10, 170)):
        r = rot("z", -np.radians(heading)) @ rot("x", -np.radians(pitch)) @ rot("y", -np.radians(roll))
        cases.append((r.T @ gravity, r.T @ field))
cases.append((np.zeros(3), field))          # zero acceleration
cases.append((np.array([0, 0, -9.8]), np.array([10.0, 20.0, -30.0])))  # flat, face down
text = "".join("orient {} {} {} {} {} {}\n".format(*[f"{v:.6f}" for v in (*a, *m)]) for a, m in cases)
out = probe(text)
worst = 0.0
for (a, m), line in zip(cases, out):
    a32 = np.array([float(f"{v:.6f}") for v in a])
    m32 = np.array([float(f"{v:.6f}") for v in m])
    got = np.array(line.split(), float)
    want = np.array(ref_orientation(a32, m32))
    d = np.abs(got - want)
    d[0] = min(d[0], 2 * np.pi - d[0])
    worst = max(worst, d.max())
    check("orientation", d.max() < 1e-4, f"{a} {m}: {got} vs {want}")
print(f"orientation: {len(cases)} rotations, largest difference {worst:.2e} rad")

# The flat face-down case uses the second formula: azimuth atan2(mx, my).
face_down = np.array(out[len(cases) - 1].split(), float)
check("face down", abs(face_down[0] - np.arctan2(10.0, 20.0)) < 1e-4, str(face_down))

if failures:
    print(f"{failures} checks failed")
    sys.exit(1)
print("all fit and orientation checks passed")
