"""Benchmark: the functions whose speed rests on the vector kernels, against another build.

The vector kernels (common/simd.hpp) are compiled once per instruction-set level and
the processor's level is chosen at run time. This benchmark times the functions that
lean on them hardest, on this build and on another one (--baseline DIR, a directory
holding that build's `velmora` package, such as the build tree of an earlier commit),
the builds taking turns call by call (the other one first in every other round), the
best of R rounds kept. Both builds must give the same bits; the script checks it.

To measure the AVX2 code on a processor with AVX-512, build both trees with the level
capped (`-DVELMORA_SIMD_CAP=AVX2`, or `BASELINE` for the code of processors without
AVX2); the header names the level each build runs at.

Workloads:
- tetrad.s4, static cubic cell: T = 200 frames of a random walk of 2000 atoms at unit
  density, the 200 shortest non-zero triples in 16 shells by |n|, 8 lags from 1 to 100,
  t1_slices of 32 rows; the sincos column is the time of the platform sincos calls the
  call makes (origins x atoms x wave vectors, at the cost of one call measured on phases
  of the workload in every round, the best kept), per thread, and the ratio is the
  call's time over it.
- pairtrace.vhf_distinct: the cubic workload of bench_pairtrace.py (N = 4000 uniformly
  random atoms at unit density, T = 200, 16 lags, 8 rows of one later frame, r_max = L/4).
- tetrad.g4: the workload of bench_tetrad.py (N = 4000, T = 200, 16 lags, 8 rows,
  r_max = L/4).
- pairhist.rdf: 10^4 atoms at liquid density, 10 frames, 200 bins, r_max = L/4
  (bench_pairhist.py's workload).

    python bench/bench_simd.py --baseline DIR [--rounds 5] [--threads 1,8] [--only s4,vhf,g4,rdf]
    python bench/bench_simd.py                 (this build alone)
"""
import argparse
import os
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from timing import best_of, simd_header, velmora_builds  # noqa: E402

TWO_PI = 6.283185307179586


def s4_workload():
    from bench_kspace import shortest_triples

    T, N = 200, 2000
    L = N ** (1 / 3)
    rng = np.random.default_rng(5)
    pu = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0) + rng.uniform(0, L, size=(1, N, 3))
    frac = np.ascontiguousarray(pu / L - np.floor(pu / L))
    q = shortest_triples(200)
    norms = np.sqrt((q.astype(float) ** 2).sum(1))
    nbins = 16
    shell = np.minimum((norms / norms.max() * nbins).astype(np.int32), nbins - 1)
    lags = np.array([1, 2, 4, 8, 16, 32, 64, 100], np.int32)
    width = T // 32
    rows = np.array([[r * width, (r + 1) * width] for r in range(32)], np.int32)
    cell = (np.eye(3) * L)[None]
    origins = {t1 - int(lag) for b, e in rows for t1 in range(b, e) for lag in lags if lag <= t1}
    calls = len(origins) * N * len(q)
    phases = (frac[0][:256] @ (TWO_PI * q.astype(float)).T).ravel()

    def run(pkg, p):
        return pkg.tetrad.s4(frac, pu, cell, q, shell, 0.0, 1.0, 1.0, nbins, 0.6, lags, p, rows, True)

    return run, calls, phases


def sincos_timer(phases):
    """A callable giving the seconds per platform sincos call on these phases, one core
    (bench_kspace's C loop)."""
    from bench_kspace import build_loop, call_cost

    with tempfile.TemporaryDirectory() as tmp:
        loop = build_loop(tmp)  # stays loaded after its directory is gone
    return lambda: call_cost(loop.sincos_loop, phases)


def vhf_workload():
    N, T, nbins = 4000, 200, 64
    L = float(N) ** (1 / 3)
    frac = np.random.default_rng(0).random((T, N, 3))
    lags = np.linspace(0, 150, 16).astype(np.int32)
    t1s = np.arange(T - 8, T)
    slices = np.stack([t1s, t1s + 1], axis=1).astype(np.int32)
    cell = (np.eye(3) * L)[None]
    r_max = L / 4

    def run(pkg, p):
        return pkg.pairtrace.vhf_distinct(frac, frac, cell, True, True, r_max, r_max / nbins, nbins, 1, p, lags,
                                          slices)

    return run


def g4_workload():
    from bench_tetrad import four_point_workload

    pu, L, lags, rows = four_point_workload(False)
    pos = np.ascontiguousarray(pu / L)
    cell = (np.eye(3) * L)[None]
    r_max = L / 4

    def run(pkg, p):
        return pkg.tetrad.g4(pos, pu, cell, 0.6, r_max, r_max / 50, 50, lags, p, rows, True)

    return run


def rdf_workload():
    from bench_pairhist import DENSITY, FRAMES, NBINS

    n = 10_000
    L = (n / DENSITY) ** (1.0 / 3.0)
    frac = np.random.default_rng(0).random((FRAMES, n, 3))
    cell = (np.eye(3) * L)[None]
    r_max = L / 4

    def run(pkg, p):
        return pkg.pairhist.rdf(frac, frac, cell, True, True, 0, FRAMES, r_max, r_max / NBINS, NBINS, 1,
                                n_threads=p)

    return run


def same_bits(a, b):
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    return len(a) == len(b) and all(np.asarray(x).tobytes() == np.asarray(y).tobytes() for x, y in zip(a, b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="directory holding another build's velmora package, timed alternately")
    ap.add_argument("--rounds", type=int, default=3, help="rounds (best kept)")
    ap.add_argument("--threads", help="thread counts, comma-separated (default: 1 and all cores)")
    ap.add_argument("--only", help="comma-separated subset of s4,vhf,g4,rdf")
    args = ap.parse_args()
    modules = ["tetrad", "pairtrace", "pairhist"]
    builds = velmora_builds(args.baseline and os.path.abspath(args.baseline), modules)
    print(simd_header(builds))
    cores = os.cpu_count() or 1
    counts = sorted({int(x) for x in args.threads.split(",")}) if args.threads else sorted({1, cores})
    only = set(args.only.split(",")) if args.only else {"s4", "vhf", "g4", "rdf"}

    cases = []
    if "s4" in only:
        run, calls, phases = s4_workload()
        cases.append(("tetrad.s4 static", run, (calls, sincos_timer(phases))))
    if "vhf" in only:
        cases.append(("pairtrace.vhf_distinct", vhf_workload(), None))
    if "g4" in only:
        cases.append(("tetrad.g4", g4_workload(), None))
    if "rdf" in only:
        cases.append(("pairhist.rdf", rdf_workload(), None))

    names = list(builds)
    head = f"{'function':<24} {'threads':>7}" + "".join(f" {n + ' s':>11}" for n in names)
    if len(names) == 2:
        head += f" {'base/this':>9}"
    head += f" {'sincos s':>9} {'this/sincos':>11}"
    print(head)
    for name, run, sincos in cases:
        for p in counts:
            best = {}
            out = {}
            bound = float("inf")
            for r in range(args.rounds):
                for b in names if r % 2 == 0 else names[::-1]:
                    t, out[b] = best_of(lambda: run(builds[b], p))
                    best[b] = min(best.get(b, float("inf")), t)
                if sincos is not None:  # in every round too, the best kept
                    calls, timer = sincos
                    bound = min(bound, calls * timer())
            if len(names) == 2 and not same_bits(out["this"], out["baseline"]):
                raise SystemExit(f"{name}: the builds give different results")
            line = f"{name:<24} {p:>7}" + "".join(f" {best[b]:>11.3f}" for b in names)
            if len(names) == 2:
                line += f" {best['baseline'] / best['this']:>9.2f}"
            if sincos is not None:
                line += f" {bound / p:>9.3f} {best['this'] * p / bound:>11.2f}"
            print(line, flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
