"""Benchmark: dispsq.msd_tensor against a vectorised NumPy evaluation.

Both compute the same (K, 3, 3) tensor on the same trajectory. The NumPy
evaluation forms the displacement array of every lag and contracts it with a
matrix product; msd_tensor runs with one thread and with all cores.

    python bench/bench_dispsq.py [--quick]

--quick shrinks the workloads tenfold in frames (for a smoke run).
"""
import argparse
import os

import numpy as np
from timing import best_of, simd_header

from velmora import dispsq


def msd_numpy(pos, lags):
    out = np.zeros((len(lags), 3, 3))
    for k, lag in enumerate(lags):
        if lag == 0:
            continue
        d = (pos[lag:] - pos[:-lag]).reshape(-1, 3)
        out[k] = (d.T @ d) / len(d)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    cores = os.cpu_count() or 1
    rng = np.random.default_rng(0)
    workloads = [
        ("all lags", 2000 // scale, 2000, None),
        ("48 log lags", 20000 // scale, 1000, 48),
    ]
    print(simd_header())
    print(f"cores: {cores}")
    print(f"{'workload':<14}{'T':>7}{'N':>6}{'K':>6}{'numpy s':>10}{'1 thr s':>10}{'all s':>9}"
          f"{'np/1thr':>9}{'1thr/all':>10}")
    for name, T, N, n_log in workloads:
        pos = rng.normal(size=(T, N, 3)).cumsum(axis=0)
        if n_log is None:
            lags = np.arange(T, dtype=np.int32)
        else:
            lags = np.unique(np.geomspace(1, T - 1, n_log).astype(np.int32))
        t_np, ref = best_of(lambda: msd_numpy(pos, lags), 1)
        t_1, r1 = best_of(lambda: dispsq.msd_tensor(pos, 1, lags=lags), 2)
        t_all, rall = best_of(lambda: dispsq.msd_tensor(pos, cores, lags=lags), 3)
        assert np.allclose(r1, ref, rtol=1e-9, atol=1e-9) and np.allclose(rall, ref, rtol=1e-9, atol=1e-9)
        print(f"{name:<14}{T:>7}{N:>6}{len(lags):>6}{t_np:>10.3f}{t_1:>10.3f}{t_all:>9.3f}"
              f"{t_np / t_1:>9.1f}{t_1 / t_all:>10.1f}")


if __name__ == "__main__":
    main()
