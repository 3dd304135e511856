#!/usr/bin/env python3
"""Checks the fixed-point similarity fits printed by similarity_fit_cases
against numpy's least-squares solution: a and b within 1 Q8 unit, the
translation within 2, as whole units (the fit truncates its final shift, so
the raw gap may reach just past 1)."""
import subprocess
import sys

import numpy as np


def main():
    lines = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.splitlines()
    passed = failed = 0
    for line in lines:
        v = [int(t) for t in line.split()]
        n = v[0]
        pairs = np.array(v[1:1 + 4 * n], dtype=float).reshape(n, 4) / 256.0
        got = v[1 + 4 * n:]
        # x' = a x - b y + tx, y' = b x + a y + ty in pixels.
        rows = []
        rhs = []
        for ax, ay, bx, by in pairs:
            rows.append([ax, -ay, 1, 0])
            rhs.append(bx)
            rows.append([ay, ax, 0, 1])
            rhs.append(by)
        a, b, tx, ty = np.linalg.lstsq(np.array(rows), np.array(rhs), rcond=None)[0]
        want = [a * 256, b * 256, tx * 256, ty * 256]
        limits = [1, 1, 2, 2]
        if all(round(abs(g - w)) <= l for g, w, l in zip(got, want, limits)):
            passed += 1
        else:
            failed += 1
            print("mismatch: got", got, "numpy", [round(x, 2) for x in want])
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed == len(lines) else 1


if __name__ == "__main__":
    sys.exit(main())
