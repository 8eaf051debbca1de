"""Benchmark: tetrad.chi4 and tetrad.g4 against vectorised NumPy evaluations.

Both sides compute the same results on the same inputs (they are compared
before the ratios are printed). The NumPy evaluation of chi4 forms the
displacements of every lag at once; that of g4 finds the pairs of every origin
frame once (fractional differences of blocks of atoms, minimum image, metric
form, strict cut-off, truncated bins) and, per lag, sums the mobility products
of those pairs with bincount. tetrad runs with one thread and with all cores.

    python bench/bench_tetrad.py [--quick]

Workload: N = 4000 atoms at unit density in a cubic box (edge L = 15.9), a random
walk of T = 200 frames (float64), 16 lags from 1 to 150, r_max = L / 4,
dr = r_max / 50, a = 0.6, t1_slices cut into 8 rows of 25 frames. --quick
shrinks N to 1000 and T to 60. For chi4 the last column is the rate at which
the positions of both frames of every sample are read.
"""
import argparse
import os

import numpy as np

from timing import best_of, simd_header
from velmora import tetrad


def chi4_numpy(pu, a, lags):
    n = pu.shape[1]
    chi, mean, count = [], [], []
    for lag in lags:
        d = pu[lag:] - pu[: len(pu) - lag]
        q = (np.einsum("tnk,tnk->tn", d, d) >= a * a).mean(axis=1)
        mean.append(q.mean())
        chi.append(n * (np.mean(q * q) - q.mean() ** 2))
        count.append(len(q))
    return np.array(chi), np.array(mean), np.array(count)


def origin_pairs(frac, G, r_max, dr, nbins, block=256):
    """(p, q, bin) of the pairs p < q of one frame closer than r_max (minimum image)."""
    f = (frac - np.floor(frac)).T.copy()
    n = f.shape[1]
    ps, qs, bs = [], [], []
    for p0 in range(0, n, block):
        q0 = p0 + 1  # partners after the first atom of the block
        d = [f[k][None, q0:] - f[k][p0 : p0 + block, None] for k in range(3)]
        for k in range(3):
            d[k] -= np.rint(d[k])
        d2 = (d[0] * d[0]) * G[0, 0] + (d[1] * d[1]) * G[1, 1] + (d[2] * d[2]) * G[2, 2]
        d2 += (2 * d[0] * d[1]) * G[0, 1] + (2 * d[0] * d[2]) * G[0, 2] + (2 * d[1] * d[2]) * G[1, 2]
        p, q = np.nonzero(d2 < r_max * r_max)
        keep = q + q0 > p + p0
        p, q = p[keep], q[keep]
        b = (np.sqrt(d2[p, q]) * (1.0 / dr)).astype(np.int64)
        ok = b < nbins
        ps.append(p[ok] + p0)
        qs.append(q[ok] + q0)
        bs.append(b[ok])
    return np.concatenate(ps), np.concatenate(qs), np.concatenate(bs)


def g4_numpy(pos, pu, H, a, r_max, dr, nbins, lags, rows):
    """Raw sums A, P, the sample counts and phi for a static cell."""
    T = len(pos)
    K = len(lags)
    G = H @ H.T
    mm, ms, P = np.zeros((K, nbins)), np.zeros((K, nbins)), np.zeros((K, nbins), np.int64)
    count, mobile = np.zeros(K, np.int64), np.zeros(K, np.int64)
    weight = np.zeros(T + 1, np.int64)  # rows holding each later frame
    for b, e in rows:
        b, e = max(b, 0), min(e, T)
        if b < e:
            weight[b] += 1
            weight[e] -= 1
    weight = np.cumsum(weight)[:T]
    for t0 in range(T):  # the pairs of every origin are found once
        js = [j for j, lag in enumerate(lags) if t0 + lag < T and weight[t0 + lag] > 0]
        if not js:
            continue
        p, q, bins = origin_pairs(pos[t0], G, r_max, dr, nbins)
        hist = np.bincount(bins, minlength=nbins)
        for j in js:
            w = weight[t0 + lags[j]]
            d = pu[t0 + lags[j]] - pu[t0]
            m = (np.einsum("nk,nk->n", d, d) >= a * a).astype(np.float64)
            mm[j] += w * np.bincount(bins, weights=m[p] * m[q], minlength=nbins)
            ms[j] += w * np.bincount(bins, weights=m[p] + m[q], minlength=nbins)
            P[j] += w * hist
            count[j] += w
            mobile[j] += w * int(m.sum())
    phi = mobile / (pos.shape[1] * count)
    A = P * phi[:, None] ** 2 + (ms * -phi[:, None] + mm)
    return A, P, count, phi


LAGS = [1, 2, 3, 4, 6, 8, 11, 15, 20, 27, 36, 48, 64, 85, 113, 150]


def four_point_workload(quick):
    """The random walk (T, N, 3) at unit density, its box edge L, the lags below T and
    the t1_slices of 8 rows (also the workload of tetrad.s4 in bench_kspace.py)."""
    N, T = (1000, 60) if quick else (4000, 200)
    L = N ** (1 / 3)
    rng = np.random.default_rng(7)
    pu = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
    pu[:] += rng.uniform(0, L, size=(1, N, 3))
    lags = np.array([lag for lag in LAGS if lag < T], np.int32)
    rows = np.array([[b, min(b + T // 8, T)] for b in range(0, T, T // 8)], np.int32)
    return pu, L, lags, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    pu, L, lags, rows = four_point_workload(args.quick)
    T, N = pu.shape[:2]
    H = np.diag([L, L, L])
    pos = np.ascontiguousarray(pu / L)
    a, r_max = 0.6, L / 4
    dr = r_max / 50
    nbins = 50
    cores = os.cpu_count()
    print(simd_header())
    print(f"N={N} T={T} K={len(lags)} rows={len(rows)} r_max={r_max:.3f} nbins={nbins} cores={cores}")

    # chi4
    t_np, want = best_of(lambda: chi4_numpy(pu, a, lags))
    for n_threads in (1, cores):
        t, got = best_of(lambda: tetrad.chi4(pu, a, lags, n_threads, rows), repeat=3)
        np.testing.assert_allclose(got[0], want[0], rtol=1e-9, atol=1e-12)
        np.testing.assert_array_equal(got[2], want[2])
        read = float(got[2].sum()) * N * 2 * 3 * 8 / t / 1e9
        print(f"chi4  threads={n_threads:2d}  tetrad {t * 1e3:8.1f} ms  numpy {t_np * 1e3:8.1f} ms  "
              f"ratio {t_np / t:6.1f}x  read {read:6.1f} GB/s")

    # g4
    cell = H[None].copy()
    t_np, want = best_of(lambda: g4_numpy(pos, pu, H, a, r_max, dr, nbins, lags, rows))
    for n_threads in (1, cores):
        t, got = best_of(lambda: tetrad.g4(pos, pu, cell, a, r_max, dr, nbins, lags, n_threads, rows, True))
        np.testing.assert_array_equal(got[2], want[1])
        np.testing.assert_array_equal(got[3], want[2])
        np.testing.assert_allclose(got[0], want[0], rtol=1e-9, atol=1e-6)
        pairs = got[2].sum() / max(got[3].sum(), 1)
        print(f"g4    threads={n_threads:2d}  tetrad {t * 1e3:8.1f} ms  numpy {t_np * 1e3:8.1f} ms  "
              f"ratio {t_np / t:6.1f}x  ({pairs:.0f} counted pairs per sample)")


if __name__ == "__main__":
    main()
