"""Benchmark: cmsd_tensor, alpha2, kappa4, msd_block_tensor and cmsd_block_tensor
against vectorised NumPy evaluations of the same quantities, in one run.

Every function is timed on one thread and on all cores, on the same float64
trajectory (T frames, N atoms, a random walk) with the same 48 log-spaced lags
in [1, T/2]; the block functions use 8 equal blocks of the usable origins. The
NumPy evaluations form the displacement array of every lag (in slabs of origins,
to bound memory) and contract it with matrix products.

cmsd_tensor and cmsd_block_tensor spend nearly all their time in one pass over
the positions (the per-frame sums of the selected atoms); that pass is also
reported as a bandwidth, next to the single-core read bandwidth of NumPy's sum
over an array larger than the last-level cache.

    python bench/bench_displacement_family.py [--quick]

--quick shrinks the frames tenfold (for a smoke run).
"""
import argparse
import os

import numpy as np
from timing import best_of, simd_header

from velmora import groupdisp, nongauss, quartic, segmoments

SLAB = 512  # origins per NumPy slab


def log_lags(n, hi):
    k = n
    while True:
        lags = np.unique(np.geomspace(1, hi, k).astype(np.int32))
        if len(lags) >= n:
            return lags[np.linspace(0, len(lags) - 1, n).round().astype(int)]
        k += 1


def slabs(n_origins):
    for lo in range(0, n_origins, SLAB):
        yield lo, min(lo + SLAB, n_origins)


def displacement_slab(pos, lag, lo, hi):
    return (pos[lo + lag:hi + lag] - pos[lo:hi]).reshape(-1, 3)


def cmsd_numpy(pos, lags):
    S = pos.sum(axis=1)
    out = np.zeros((len(lags), 3, 3))
    for k, lag in enumerate(lags):
        g = S[lag:] - S[:-lag]
        out[k] = g.T @ g / (len(g) * pos.shape[1])
    return out


def alpha2_numpy(pos, lags):
    m2, m4 = np.zeros(len(lags)), np.zeros(len(lags))
    for k, lag in enumerate(lags):
        n_o = len(pos) - lag
        for lo, hi in slabs(n_o):
            d = displacement_slab(pos, lag, lo, hi)
            r2 = np.einsum("ni,ni->n", d, d)
            m2[k] += r2.sum()
            m4[k] += r2 @ r2
        m2[k] /= n_o * pos.shape[1]
        m4[k] /= n_o * pos.shape[1]
    return 3 * m4 / (5 * m2 * m2) - 1, m2, m4


def kappa4_numpy(pos, lags):
    S = pos.sum(axis=1)
    kappa = np.zeros((len(lags), 3, 3, 3, 3))
    scale = 0.0  # size of the moments whose difference is the cumulant
    for k, lag in enumerate(lags):
        n_o = len(pos) - lag
        n = n_o * pos.shape[1]
        mu = (S[lag:] - S[:-lag]).sum(axis=0) / n
        m2, m4 = np.zeros((3, 3)), np.zeros((9, 9))
        for lo, hi in slabs(n_o):
            u = displacement_slab(pos, lag, lo, hi) - mu
            q = (u[:, :, None] * u[:, None, :]).reshape(-1, 9)
            m2 += u.T @ u
            m4 += q.T @ q
        c, m = m2 / n, (m4 / n).reshape(3, 3, 3, 3)
        scale = max(scale, np.abs(c).max() ** 2)
        kappa[k] = m - (np.einsum("ij,kl->ijkl", c, c) + np.einsum("ik,jl->ijkl", c, c)
                        + np.einsum("il,jk->ijkl", c, c))
    return kappa, scale


def msd_block_numpy(pos, lags, edges):
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for j, lag in enumerate(lags):
        for b in range(len(edges) - 1):
            acc = np.zeros((3, 3))
            for lo, hi in slabs(edges[b + 1] - edges[b]):
                d = displacement_slab(pos, lag, edges[b] + lo, edges[b] + hi)
                acc += d.T @ d
            out[j, b] = acc / ((edges[b + 1] - edges[b]) * pos.shape[1])
    return out


def cmsd_block_numpy(pos, lags, edges):
    S = pos.sum(axis=1)
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for j, lag in enumerate(lags):
        for b in range(len(edges) - 1):
            g = S[edges[b] + lag:edges[b + 1] + lag] - S[edges[b]:edges[b + 1]]
            out[j, b] = g.T @ g / (len(g) * pos.shape[1])
    return out


def close(got, expected, scale=None):
    scale = np.abs(got).max() if scale is None else scale
    return np.allclose(got, expected, rtol=1e-8, atol=1e-8 * scale)


def read_bandwidth():
    """Single-core read bandwidth (GB/s) of NumPy's sum over 2 GiB."""
    big = np.ones(1 << 28)
    t, _ = best_of(big.sum, 3)
    return big.nbytes / t / 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    cores = os.cpu_count() or 1
    T, N = 20000 // scale, 1000
    rng = np.random.default_rng(0)
    pos = rng.normal(size=(T, N, 3)).cumsum(axis=0)
    lags = log_lags(48, T // 2)
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, 9).round().astype(np.int64)
    S = pos.sum(axis=1)

    cases = [
        ("cmsd_tensor", lambda n: groupdisp.cmsd_tensor(pos, n, lags=lags), lambda: cmsd_numpy(pos, lags),
         close),
        ("alpha2", lambda n: nongauss.alpha2(pos, n, lags=lags), lambda: alpha2_numpy(pos, lags),
         lambda r, e: all(close(a, b) for a, b in zip(r, e))),
        ("kappa4", lambda n: quartic.kappa4(pos, n, lags=lags), lambda: kappa4_numpy(pos, lags),
         lambda r, e: close(r[0], e[0], e[1])),
        ("msd_block_tensor", lambda n: segmoments.msd_block_tensor(pos, lags, edges, n),
         lambda: msd_block_numpy(pos, lags, edges), close),
        ("cmsd_block_tensor", lambda n: segmoments.cmsd_block_tensor(pos, lags, edges, n),
         lambda: cmsd_block_numpy(pos, lags, edges), close),
    ]
    print(simd_header())
    print(f"cores {cores}; float64 pos (T, N, 3) = ({T}, {N}, 3), {pos.nbytes / 1e9:.2f} GB; "
          f"{len(lags)} lags {lags.min()}..{lags.max()}; {len(edges) - 1} blocks of ~{origin_count // 8} origins")
    print(f"{'function':<19}{'numpy s':>9}{'1 thr s':>9}{'all s':>8}{'np/1thr':>9}{'np/all':>8}")
    for name, ours, theirs, agrees in cases:
        t_np, expected = best_of(theirs, 1)
        t_1, r1 = best_of(lambda: ours(1), 2)
        t_all, rall = best_of(lambda: ours(cores), 3)
        assert agrees(r1, expected) and agrees(rall, expected), name
        print(f"{name:<19}{t_np:>9.3f}{t_1:>9.3f}{t_all:>8.3f}{t_np / t_1:>9.1f}{t_np / t_all:>8.1f}")

    # The pass over the positions inside the collective functions.
    t_cmsd, _ = best_of(lambda: groupdisp.cmsd_tensor(pos, 1, lags=lags), 3)
    t_given, _ = best_of(lambda: groupdisp.cmsd_tensor(pos, 1, lags=lags, sum_pos=S), 3)
    t_sum, _ = best_of(lambda: pos.sum(axis=1), 3)
    bw = read_bandwidth()
    pass_bw = pos.nbytes / (t_cmsd - t_given) / 1e9
    print(f"summed positions: {pass_bw:.1f} GB/s (cmsd_tensor {t_cmsd:.3f} s, of which {t_given:.4f} s with "
          f"sum_pos given); numpy pos.sum(axis=1) {pos.nbytes / t_sum / 1e9:.1f} GB/s; single-core read "
          f"bandwidth (numpy sum over 2 GiB) {bw:.1f} GB/s; ratio {pass_bw / bw:.2f}")


if __name__ == "__main__":
    main()
