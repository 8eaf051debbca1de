"""Benchmark: thread scaling of the pair functions where a split over frames or rows
alone would leave threads idle: pairhist.rdf on a few large frames, pairtrace.vhf_self
and vhf_distinct with few or uneven rows; rdf against freud.

rdf workloads (uniformly random atoms in a cube at liquid density 0.85, float64
fractional coordinates, same=True, r_max = 2.5 with 100 bins, mode abc):
- one frame of 10^6 atoms (the case where a split over frames leaves all but one
  thread idle);
- 10 frames of 10^5 atoms (more frames than threads, but not a multiple of them);
- 200 frames of 10^4 atoms (many small frames).
freud's RDF (same bins and cut-off, the Cartesian points in float32, every
ordered pair) is timed on all cores on the same frames; its column is freud's
time over rdf's at all cores.

vhf_self: a random walk of 5000 frames of 1000 atoms, 32 log-spaced lags up to
2500, r_max 3 with 300 bins, mode 1; lag_idx_slices as one row, one row per lag,
or 8 rows of consecutive lags.
vhf_distinct: 100 frames of 4000 atoms at density 0.85, same=True, static cell,
lags 0, 1, 2, 4, ..., 64, r_max 2.5 with 100 bins; t1_slices as one row, 3 or 8
rows of consecutive frames, or one row per frame.

Each is timed on one thread and on all cores (the ratio column is 1 thread / all
cores). With --baseline DIR (a directory holding another build's `velmora`
package, for example the build tree of an earlier commit), that build is timed on
the same arrays in the same process, its results checked equal bit for bit: the
two builds take turns at every call and the best of the rounds is kept, so a busy
machine affects both alike. The load average is printed before and after, and the
header names the instruction level each build runs its kernels at.

    python bench/bench_pair_scaling.py [--rounds R] [--baseline DIR] [--no-freud] [--only rdf|self|distinct]
"""
import argparse
import importlib
import os
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from timing import best_of, import_baseline, simd_header  # noqa: E402

DENSITY = 0.85
R_MAX = 2.5
NBINS = 100
RDF_WORKLOADS = [(1, 1_000_000), (10, 100_000), (200, 10_000)]  # (frames, atoms)


def rdf_cases():
    """(label, make(package) -> call(n_threads), freud timer or None) per rdf workload."""
    for frames, atoms in RDF_WORKLOADS:
        rng = np.random.default_rng(0)
        L = (atoms / DENSITY) ** (1.0 / 3.0)
        frac = rng.random((frames, atoms, 3))
        cell = (np.eye(3) * L)[None]

        def make(package, frac=frac, cell=cell):
            pairhist = importlib.import_module(f"{package}.pairhist")
            return lambda n: pairhist.rdf(frac, frac, cell, True, True, 0, len(frac), R_MAX, R_MAX / NBINS, NBINS, 1,
                                          n_threads=n)

        yield f"rdf {frames} x {atoms}", make, (lambda threads, rounds, frac=frac, L=L:
                                                freud_time(frac, L, threads, rounds))


def rows(n, k):
    """k rows of consecutive indices covering 0 .. n - 1."""
    e = np.linspace(0, n, k + 1).round().astype(np.int32)
    return np.ascontiguousarray(np.stack([e[:-1], e[1:]], 1), dtype=np.int32)


def self_cases():
    T, N = 5000, 1000
    pos = np.random.default_rng(0).normal(scale=0.1, size=(T, N, 3)).cumsum(axis=0)
    cell = (np.eye(3) * 20.0)[None]
    lags = np.unique(np.round(np.geomspace(1, T // 2, 32)).astype(np.int32))
    K = len(lags)
    for name, sl in (("one row", rows(K, 1)), ("row per lag", rows(K, K)), ("8 rows", rows(K, 8))):
        def make(package, sl=sl):
            pairtrace = importlib.import_module(f"{package}.pairtrace")
            return lambda n: pairtrace.vhf_self(pos, cell, 3.0, 0.01, 300, 1, n, lags, sl, True)

        yield f"vhf_self {name}", make, None


def distinct_cases():
    T, N = 100, 4000
    pos = np.random.default_rng(0).random((T, N, 3))
    cell = (np.eye(3) * (N / DENSITY) ** (1.0 / 3.0))[None]
    lags = np.array([0, 1, 2, 4, 8, 16, 32, 64], np.int32)
    for name, k in (("one row", 1), ("3 rows", 3), ("8 rows", 8), ("row per frame", T)):
        def make(package, sl=rows(T, k)):
            pairtrace = importlib.import_module(f"{package}.pairtrace")
            return lambda n: pairtrace.vhf_distinct(pos, pos, cell, True, True, R_MAX, R_MAX / NBINS, NBINS, 1, n,
                                                    lags, sl)

        yield f"vhf_distinct {name}", make, None


def freud_time(frac, L, threads, rounds):
    import freud
    freud.parallel.set_num_threads(threads)
    box = freud.box.Box.cube(L)
    points = ((frac - 0.5) * L).astype(np.float32)
    rdf = freud.density.RDF(bins=NBINS, r_max=R_MAX)

    def go():
        for f in range(len(points)):
            rdf.compute(system=(box, points[f]), reset=False)

    return best_of(go, rounds)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline")
    parser.add_argument("--no-freud", action="store_true")
    parser.add_argument("--only", choices=["rdf", "self", "distinct"])
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    groups = {"rdf": rdf_cases, "self": self_cases, "distinct": distinct_cases}
    if args.only:
        groups = {args.only: groups[args.only]}
    names = ["this"] + (["baseline"] if args.baseline else [])
    head = f"{'workload':<28}"
    for b in names:
        head += f"{b + ' 1 thr s':>18}{'all s':>8}{'1/all':>7}"
    if args.baseline:
        head += f"{'1 thr: this/base':>18}{'all: this/base':>16}"
    if not args.no_freud:
        head += f"{'freud all s':>12}{'freud/this':>11}"
    lines = []
    with tempfile.TemporaryDirectory() as scratch:
        packages = {"this": "velmora"}
        if args.baseline:
            packages["baseline"] = import_baseline(os.path.abspath(args.baseline), scratch)
        print(simd_header({b: importlib.import_module(p) for b, p in packages.items()}), flush=True)
        load_before = os.getloadavg()
        for cases in groups.values():
            for label, make, freud_timer in cases():
                calls = {b: make(p) for b, p in packages.items()}
                results = {b: calls[b](cores) for b in calls}  # first touch of the library and the arrays
                for b in calls:  # the builds agree bit for bit
                    assert all(np.array_equal(r, ref) for r, ref in zip(results[b], results["this"])), (label, b)
                best = {b: [float("inf")] * 2 for b in calls}
                for r in range(args.rounds):
                    order = list(calls) if r % 2 == 0 else list(calls)[::-1]  # the builds take turns going first
                    for i, n in enumerate((1, cores)):
                        for b in order:
                            t, _ = best_of(lambda: calls[b](n), 1)
                            best[b][i] = min(best[b][i], t)
                line = f"{label:<28}"
                for b in names:
                    t1, tall = best[b]
                    line += f"{t1:>18.4f}{tall:>8.4f}{t1 / tall:>7.1f}"
                if args.baseline:
                    (a1, aall), (b1, ball) = best["this"], best["baseline"]
                    line += f"{a1 / b1:>18.2f}{aall / ball:>16.2f}"
                if not args.no_freud and freud_timer is not None:
                    t_freud = freud_timer(cores, args.rounds)
                    line += f"{t_freud:>12.4f}{t_freud / best['this'][1]:>11.1f}"
                lines.append(line)
                print(line, flush=True)
        load_after = os.getloadavg()
    print(f"{cores} cores; best of {args.rounds} rounds; load average before {load_before[0]:.1f}, "
          f"after {load_after[0]:.1f}")
    print(head)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
