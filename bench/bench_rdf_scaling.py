"""Benchmark: thread scaling of pairhist.rdf on a few large frames, against freud.

Workloads (uniformly random atoms in a cube at liquid density 0.85, float64
fractional coordinates, same=True, r_max = 2.5 with 100 bins, mode abc):
- one frame of 10^6 atoms (the case where a split over frames leaves all but one
  thread idle);
- 10 frames of 10^5 atoms (more frames than threads, but not a multiple of them);
- 200 frames of 10^4 atoms (many small frames).
Each is timed on one thread and on all cores (the ratio column is 1 thread / all
cores). freud's RDF (same bins and cut-off, the Cartesian points in float32,
every ordered pair) is timed on all cores on the same frames; the last column is
freud's time over rdf's at all cores.

With --baseline DIR (a directory holding another build's `velmora` package, for
example the build tree of an earlier commit), that build is timed on the same
arrays in the same process: the two builds take turns at every call and the best
of the rounds is kept, so a busy machine affects both alike. The load average is
printed before and after.

    python bench/bench_rdf_scaling.py [--rounds R] [--baseline DIR] [--no-freud] [--quick]

--quick runs only the one-frame workload.
"""
import argparse
import importlib
import os
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from bench_scaling import import_baseline  # noqa: E402
from timing import best_of  # noqa: E402

DENSITY = 0.85
R_MAX = 2.5
NBINS = 100
WORKLOADS = [(1, 1_000_000), (10, 100_000), (200, 10_000)]  # (frames, atoms)


def workload(frames, atoms):
    rng = np.random.default_rng(0)
    L = (atoms / DENSITY) ** (1.0 / 3.0)
    return L, rng.random((frames, atoms, 3))


def rdf_call(package, frac, L):
    pairhist = importlib.import_module(f"{package}.pairhist")
    cell = (np.eye(3) * L)[None]
    return lambda n: pairhist.rdf(frac, frac, cell, True, True, 0, len(frac), R_MAX, R_MAX / NBINS, NBINS, 1,
                                  n_threads=n)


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
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    workloads = WORKLOADS[:1] if args.quick else WORKLOADS
    print(f"rdf, density {DENSITY}, r_max {R_MAX}, {NBINS} bins, same=True, float64; {cores} cores; "
          f"best of {args.rounds} rounds")
    head = f"{'frames x atoms':>16}"
    names = ["this"] + (["baseline"] if args.baseline else [])
    for b in names:
        head += f"{b + ' 1 thr s':>18}{'all s':>8}{'1/all':>7}"
    if args.baseline:
        head += f"{'1 thr: this/base':>18}{'all: this/base':>16}"
    if not args.no_freud:
        head += f"{'freud all s':>12}{'freud/rdf':>10}"
    with tempfile.TemporaryDirectory() as scratch:
        packages = {"this": "velmora"}
        if args.baseline:
            packages["baseline"] = import_baseline(os.path.abspath(args.baseline), scratch)
        load_before = os.getloadavg()
        lines = []
        for frames, atoms in workloads:
            L, frac = workload(frames, atoms)
            calls = {b: rdf_call(p, frac, L) for b, p in packages.items()}
            results = {b: calls[b](cores) for b in calls}  # first touch of the library and the arrays
            for b in calls:  # the builds agree bit for bit
                assert all(np.array_equal(r, ref) for r, ref in zip(results[b], results["this"])), b
            best = {b: [float("inf")] * 2 for b in calls}
            for r in range(args.rounds):
                order = list(calls) if r % 2 == 0 else list(calls)[::-1]  # the builds take turns going first
                for i, n in enumerate((1, cores)):
                    for b in order:
                        t, _ = best_of(lambda: calls[b](n), 1)
                        best[b][i] = min(best[b][i], t)
            line = f"{str(frames) + ' x ' + str(atoms):>16}"
            for b in names:
                t1, tall = best[b]
                line += f"{t1:>18.4f}{tall:>8.4f}{t1 / tall:>7.1f}"
            if args.baseline:
                (a1, aall), (b1, ball) = best["this"], best["baseline"]
                line += f"{a1 / b1:>18.2f}{aall / ball:>16.2f}"
            if not args.no_freud:
                t_freud = freud_time(frac, L, cores, args.rounds)
                line += f"{t_freud:>12.4f}{t_freud / best['this'][1]:>10.1f}"
            lines.append(line)
        load_after = os.getloadavg()
    print(f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}")
    print(head)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
