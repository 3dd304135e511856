"""Transcription of the NV21 converters' integer equations, for the checks."""
import numpy as np


def ref_from_nv21(nv, w, h):
    """The integer equations, per pixel, on int64 arrays."""
    y = nv[: w * h].reshape(h, w).astype(np.int64)
    vu = nv[w * h: w * h * 3 // 2].reshape(h // 2, w // 2, 2).astype(np.int64)
    v = np.repeat(np.repeat(vu[:, :, 0], 2, axis=0), 2, axis=1)
    u = np.repeat(np.repeat(vu[:, :, 1], 2, axis=0), 2, axis=1)
    c = np.where(y <= 16, 0, 298 * (y - 16))
    out = []
    for val in (c + 409 * v - 52224, c + 39552 - 208 * v - 100 * u, c + 516 * u - 65920):
        out.append(np.where(val < 1, 0, np.where(val > 65534, 255, val >> 8)))
    return np.stack(out, axis=-1).astype(np.uint8)  # h, w, (r, g, b)


def ref_to_nv21(rgb, w, h):
    r, g, b = (rgb[:, :, i].astype(np.int64) for i in range(3))
    y = (((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) % 256
    up = (slice(0, h, 2), slice(0, w, 2))
    lo = (slice(1, h, 2), slice(0, w, 2))
    u = (((112 * b[up] - 74 * g[up] - 38 * r[up] + 128) >> 8) + 128) % 256
    v = (((112 * r[lo] - 94 * g[lo] - 18 * b[lo] + 128) >> 8) + 128) % 256
    vu = np.stack([v, u], axis=-1).reshape(h // 2, w)
    return np.concatenate([y.reshape(-1), vu.reshape(-1)]).astype(np.uint8)
