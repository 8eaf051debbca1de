"""Benchmark: pairtrace.vhf_distinct and vhf_self against vectorised NumPy evaluations.

Both sides compute the same histograms on the same inputs (the results are
compared before the ratios are printed). The NumPy evaluation of the distinct
part forms every A-B pair of an origin in blocks of A atoms (fractional
differences, minimum image, metric form, bincount); that of the self part forms
the displacements of every lag at once. pairtrace runs with one thread and with
all cores.

    python bench/bench_pairtrace.py [--quick]

Sheared cells: vhf_distinct (same=True, static cell, lags 0 and 1, two rows of one
frame) on 2000 atoms, r_max = 4, nbins 100, one thread, in the cell a = (10, 0, 0),
b = (10 s, 10, 0), c = (0, 0, 10), s = 0, 1, 10, 100: the lattice of the cube for
every s, so the time should stay that of s = 0 (the ratio column; s = 0 takes the
plain minimum image, s >= 1 the image search).

Workloads: N atoms in a box of edge L at unit density, T frames, 16 lags, r_max a
quarter of the edge (and a sixteenth, where the grid search pays off). The
distinct runs cover the origins of the last 8 frames (8 rows of t1_slices, one
per frame) with all 16 lags each; --quick shrinks N to 1000. For vhf_self the
last column is the rate at which the positions of both frames of every origin
are read on one thread.
"""
import argparse
import os
import time

import numpy as np
from timing import simd_header

from velmora import pairtrace


def distinct_numpy(pos, H, r_max, dr, nbins, lags, t1s, block=64):
    """Raw pair counts (K, nbins) and origin counts for same=True, static cell."""
    G = H @ H.T
    K = len(lags)
    hist = np.zeros((K, nbins))
    counts = np.zeros(K)
    for t1 in t1s:
        xb = (pos[t1] - np.floor(pos[t1])).T.copy()
        for k, lag in enumerate(lags):
            if lag > t1:
                continue
            counts[k] += 1
            q = pos[t1 - lag] - np.floor(pos[t1 - lag])
            for a0 in range(0, len(q), block):
                qa = q[a0:a0 + block]
                d = [xb[p][None, :] - qa[:, p, None] for p in range(3)]
                for p in range(3):
                    d[p] -= np.rint(d[p])
                d2 = (d[0] * d[0]) * G[0, 0] + (d[1] * d[1]) * G[1, 1] + (d[2] * d[2]) * G[2, 2]
                d2 += (2 * d[0] * d[1]) * G[0, 1] + (2 * d[0] * d[2]) * G[0, 2] + (2 * d[1] * d[2]) * G[1, 2]
                rows = np.arange(len(qa))
                d2[rows, a0 + rows] = np.inf
                r = np.sqrt(d2[d2 < r_max * r_max])
                b = (r * (1.0 / dr)).astype(np.int64)
                hist[k] += np.bincount(b[b < nbins], minlength=nbins)[:nbins]
    return hist, counts


def shells(dr, nbins):
    r = np.arange(nbins) * dr
    return ((r + dr) ** 3 - r**3) * (np.pi * 4 / 3)


def self_numpy(pos, r_max, dr, nbins, lags):
    hist = np.zeros((len(lags), nbins))
    for k, lag in enumerate(lags):
        d = pos[lag:] - pos[: len(pos) - lag]
        d2 = np.einsum("tni,tni->tn", d, d).ravel()
        r = np.sqrt(d2[d2 < r_max * r_max])
        b = (r * (1.0 / dr)).astype(np.int64)
        hist[k] = np.bincount(b[b < nbins], minlength=nbins)[:nbins]
    return hist


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    N = 1000 if args.quick else 4000
    T, nbins = 200, 64
    L = float(N) ** (1 / 3)
    rng = np.random.default_rng(0)
    frac = rng.random((T, N, 3))
    lags = np.linspace(0, 150, 16).astype(np.int32)
    t1s = np.arange(T - 8, T)
    slices = np.stack([t1s, t1s + 1], axis=1).astype(np.int32)
    cells = {
        "cubic": np.eye(3) * L,
        "sheared": np.array([[L, 0, 0], [0.3 * L, L, 0], [-0.2 * L, 0.1 * L, L]]),
    }
    print(simd_header())
    print(f"cores: {cores}; N = {N}, T = {T}, K = {len(lags)}, edge L = {L:.3f}")
    print("vhf_distinct (same=True, static cell, 8 t1 rows x 16 lags = 128 origins)")
    print(f"{'cell':<9}{'r_max':>8}{'pairs/origin':>14}{'numpy s':>9}{'1 thr s':>9}{'all s':>8}"
          f"{'np/1thr':>9}{'np/all':>8}")
    for name, rfrac in (("cubic", 0.25), ("sheared", 0.25), ("cubic", 1 / 16)):
        H = cells[name]
        r_max = L * rfrac
        dr = r_max / nbins
        cell = H[None].copy()
        run = lambda n: pairtrace.vhf_distinct(frac, frac, cell, True, True, r_max, dr, nbins, 1, n, lags, slices)
        t_1, (h1, dens, counts) = timed(lambda: run(1))
        t_all, (hall, _, _) = timed(lambda: run(cores))
        assert np.array_equal(h1, hall)
        t_np, (raw, cnt) = timed(lambda: distinct_numpy(frac, H, r_max, dr, nbins, lags, t1s))
        ref = raw / (dens[:, None] * shells(dr, nbins)[None, :])
        assert np.array_equal(cnt, counts) and np.allclose(h1, ref, rtol=1e-12, atol=0)
        inside = raw.sum() / counts.sum()
        print(f"{name:<9}{r_max:>8.3f}{inside:>14.0f}{t_np:>9.2f}{t_1:>9.3f}{t_all:>8.3f}"
              f"{t_np / t_1:>9.1f}{t_np / t_all:>8.1f}")

    print("vhf_distinct in sheared cells (2000 atoms, r_max = 4, one thread)")
    print(f"{'b':>16}{'1 thr s':>9}{'ratio':>7}")
    frac2 = np.random.default_rng(1).random((2, 2000, 3))
    base = None
    for s in (0, 1, 10, 100):
        cell = np.array([[[10.0, 0, 0], [10.0 * s, 10, 0], [0, 0, 10]]])
        two = np.array([0, 1], np.int32)
        rows = np.array([[0, 1], [1, 2]], np.int32)
        t, _ = timed(lambda: pairtrace.vhf_distinct(frac2, frac2, cell, True, True, 4.0, 0.04, 100, 1, 1, two, rows))
        base = base or t
        print(f"{'(' + str(10 * s) + ', 10, 0)':>16}{t:>9.4f}{t / base:>7.2f}")

    print("vhf_self (mode 1, every lag, one lag_idx_slices row per lag)")
    print(f"{'r_max':>8}{'samples':>12}{'numpy s':>9}{'1 thr s':>9}{'all s':>8}{'np/1thr':>9}{'np/all':>8}"
          f"{'1 thr GB/s':>12}")
    pos = np.cumsum(rng.normal(scale=0.3, size=(T, N, 3)), axis=0)
    r_max = L / 4
    dr = r_max / nbins
    lag_rows = np.stack([np.arange(16), np.arange(1, 17)], axis=1).astype(np.int32)
    cell = np.eye(3)[None] * L
    run = lambda n: pairtrace.vhf_self(pos, cell, r_max, dr, nbins, 1, n, lags, lag_rows, True)
    t_1, (h1, c1) = timed(lambda: run(1))
    t_all, (hall, _) = timed(lambda: run(cores))
    assert np.array_equal(h1, hall)
    t_np, raw = timed(lambda: self_numpy(pos, r_max, dr, nbins, lags))
    ref = raw / ((c1 * N)[:, None] * shells(dr, nbins)[None, :])
    assert np.allclose(h1, ref, rtol=1e-12, atol=0)
    samples = int(c1.sum()) * N
    read = 2 * samples * 3 * pos.itemsize / 1e9  # both frames of every origin
    print(f"{r_max:>8.3f}{samples:>12d}{t_np:>9.2f}{t_1:>9.3f}{t_all:>8.3f}{t_np / t_1:>9.1f}{t_np / t_all:>8.1f}"
          f"{read / t_1:>12.1f}")


if __name__ == "__main__":
    main()
