"""Benchmark: thread scaling of the displacement functions on log-spaced lags.

The workload users run: a float64 random walk of T = 20000 frames and N = 1000
atoms, and 48 log-spaced lags in [1, 10^4] rounded to frames (44 distinct).
Every function is timed on one thread and on all cores; the table shows both
times and their ratio. The block functions use 8 equal blocks of the usable
origins. With --numpy, the vectorised NumPy evaluations of bench_dispsq.py and
bench_displacement_family.py are timed once on the same data, for the ratio
against what a user would otherwise run.

With --baseline DIR (a directory holding another build's `velmora` package, for
example the build tree of an earlier commit), that build is imported in the
same process under another package name and timed on the same arrays: the two
builds take turns at every call, and the best of the rounds is kept, so a busy
machine affects both alike. The load average is printed before and after, and the
header names the instruction level each build runs its kernels at.

    python bench/bench_scaling.py [--quick] [--rounds R] [--baseline DIR] [--numpy]

--quick shrinks the frames tenfold (for a smoke run).
"""
import argparse
import importlib
import os
import tempfile

import numpy as np
from timing import best_of, import_baseline, simd_header

FUNCTIONS = ["msd_tensor", "cmsd_tensor", "alpha2", "kappa4", "msd_block_tensor", "cmsd_block_tensor"]
MODULES = ["dispsq", "groupdisp", "nongauss", "quartic", "segmoments"]


def workload(quick):
    T, N = (2000 if quick else 20000), 1000
    pos = np.random.default_rng(0).normal(size=(T, N, 3)).cumsum(axis=0)
    lags = np.unique(np.round(np.geomspace(1, min(10**4, T // 2), 48)).astype(np.int32))
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, 9).round().astype(np.int64)
    return pos, lags, edges


def calls(package, pos, lags, edges):
    m = {name: importlib.import_module(f"{package}.{name}") for name in MODULES}
    return {
        "msd_tensor": lambda n: m["dispsq"].msd_tensor(pos, n, lags=lags),
        "cmsd_tensor": lambda n: m["groupdisp"].cmsd_tensor(pos, n, lags=lags),
        "alpha2": lambda n: m["nongauss"].alpha2(pos, n, lags=lags),
        "kappa4": lambda n: m["quartic"].kappa4(pos, n, lags=lags),
        "msd_block_tensor": lambda n: m["segmoments"].msd_block_tensor(pos, lags, edges, n),
        "cmsd_block_tensor": lambda n: m["segmoments"].cmsd_block_tensor(pos, lags, edges, n),
    }


def numpy_times(pos, lags, edges):
    from bench_displacement_family import alpha2_numpy, cmsd_block_numpy, cmsd_numpy, kappa4_numpy, msd_block_numpy
    from bench_dispsq import msd_numpy

    evals = {
        "msd_tensor": lambda: msd_numpy(pos, lags),
        "cmsd_tensor": lambda: cmsd_numpy(pos, lags),
        "alpha2": lambda: alpha2_numpy(pos, lags),
        "kappa4": lambda: kappa4_numpy(pos, lags),
        "msd_block_tensor": lambda: msd_block_numpy(pos, lags, edges),
        "cmsd_block_tensor": lambda: cmsd_block_numpy(pos, lags, edges),
    }
    return {name: best_of(evals[name], 1)[0] for name in FUNCTIONS}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline")
    parser.add_argument("--numpy", action="store_true")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    pos, lags, edges = workload(args.quick)
    with tempfile.TemporaryDirectory() as scratch:
        packages = {"this": "velmora"}
        if args.baseline:
            packages["baseline"] = import_baseline(os.path.abspath(args.baseline), scratch)
        print(simd_header({b: importlib.import_module(p) for b, p in packages.items()}), flush=True)
        builds = {b: calls(p, pos, lags, edges) for b, p in packages.items()}
        for fns in builds.values():
            fns["msd_tensor"](1)  # first touch of the library and the arrays
        best = {b: {name: [float("inf")] * 2 for name in FUNCTIONS} for b in builds}
        load_before = os.getloadavg()
        for name in FUNCTIONS:
            for r in range(args.rounds):
                order = list(builds) if r % 2 == 0 else list(builds)[::-1]  # the builds take turns going first
                for i, n in enumerate((1, cores)):
                    for b in order:
                        t, _ = best_of(lambda: builds[b][name](n), 1)
                        best[b][name][i] = min(best[b][name][i], t)
        load_after = os.getloadavg()
    t_np = numpy_times(pos, lags, edges) if args.numpy else None

    print(f"float64 pos (T, N, 3) = {pos.shape}; {len(lags)} distinct log-spaced lags {lags.min()}..{lags.max()}; "
          f"8 blocks; {cores} cores; best of {args.rounds} rounds")
    print(f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}")
    head = f"{'function':<19}"
    for b in builds:
        head += f"{b + ' 1 thr s':>18}{'all s':>8}{'1/all':>7}"
    if args.baseline:
        head += f"{'1 thr: this/base':>18}{'all: this/base':>16}"
    if t_np:
        head += f"{'numpy s':>9}{'np/all':>8}"
    print(head)
    for name in FUNCTIONS:
        line = f"{name:<19}"
        for b in builds:
            t1, tall = best[b][name]
            line += f"{t1:>18.3f}{tall:>8.3f}{t1 / tall:>7.1f}"
        if args.baseline:
            (a1, aall), (b1, ball) = best["this"][name], best["baseline"][name]
            line += f"{a1 / b1:>18.2f}{aall / ball:>16.2f}"
        if t_np:
            line += f"{t_np[name]:>9.2f}{t_np[name] / best['this'][name][1]:>8.1f}"
        print(line)


if __name__ == "__main__":
    main()
