"""Benchmark: thread scaling of the displacement functions on log-spaced lags.

The workload users run: a float64 random walk of T = 20000 frames and N = 1000
atoms, and 48 log-spaced lags in [1, 10^4] rounded to frames (44 distinct).
Every function is timed on one thread and on all cores; the table shows both
times and their ratio. The block functions use 8 equal blocks of the usable
origins. With --numpy, the vectorised NumPy evaluations of bench_dispsq.py and
bench_displacement_family.py are timed once on the same data, for the ratio
against what a user would otherwise run.

With --baseline DIR (a build tree or an installed package's parent directory
holding another velmora, for example the build of an earlier commit), the same
figures are measured for that build in the same run: each round times every
function once per build, the builds taking turns at going first, and the best of
the rounds is kept, so a busy machine affects both builds alike. The load average is printed
before and after.

    python bench/bench_scaling.py [--quick] [--rounds R] [--baseline DIR] [--numpy]

--quick shrinks the frames tenfold (for a smoke run).
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FUNCTIONS = ["msd_tensor", "cmsd_tensor", "alpha2", "kappa4", "msd_block_tensor", "cmsd_block_tensor"]


def workload(quick):
    T, N = (2000 if quick else 20000), 1000
    pos = np.random.default_rng(0).normal(size=(T, N, 3)).cumsum(axis=0)
    lags = np.unique(np.round(np.geomspace(1, min(10**4, T // 2), 48)).astype(np.int32))
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, 9).round().astype(np.int64)
    return pos, lags, edges


def calls(pos, lags, edges):
    from velmora import dispsq, groupdisp, nongauss, quartic, segmoments

    return {
        "msd_tensor": lambda n: dispsq.msd_tensor(pos, n, lags=lags),
        "cmsd_tensor": lambda n: groupdisp.cmsd_tensor(pos, n, lags=lags),
        "alpha2": lambda n: nongauss.alpha2(pos, n, lags=lags),
        "kappa4": lambda n: quartic.kappa4(pos, n, lags=lags),
        "msd_block_tensor": lambda n: segmoments.msd_block_tensor(pos, lags, edges, n),
        "cmsd_block_tensor": lambda n: segmoments.cmsd_block_tensor(pos, lags, edges, n),
    }


def child(args):
    """One round in this process: every function once on 1 thread and on all cores."""
    sys.path.insert(0, args.build)
    from timing import best_of

    pos, lags, edges = workload(args.quick)
    fns = calls(pos, lags, edges)
    cores = os.cpu_count() or 1
    calls(pos[:200], lags[lags < 100], edges[:2])["msd_tensor"](1)  # warm-up: first touch of the library
    out = {}
    for name in FUNCTIONS:
        out[name] = [best_of(lambda: fns[name](1), 1)[0], best_of(lambda: fns[name](cores), 2)[0]]
    print(json.dumps(out))


def numpy_times(quick):
    from bench_displacement_family import alpha2_numpy, cmsd_block_numpy, cmsd_numpy, kappa4_numpy, msd_block_numpy
    from bench_dispsq import msd_numpy
    from timing import best_of

    pos, lags, edges = workload(quick)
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
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--build", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    import velmora

    builds = {"this": os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))}
    if args.baseline:
        builds["baseline"] = os.path.abspath(args.baseline)
    best = {b: {name: [float("inf")] * 2 for name in FUNCTIONS} for b in builds}
    load_before = os.getloadavg()
    for r in range(args.rounds):
        for b, path in list(builds.items())[:: 1 if r % 2 == 0 else -1]:  # the builds take turns going first
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "--build", path]
            if args.quick:
                cmd.append("--quick")
            res = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, cwd=HERE).stdout)
            for name in FUNCTIONS:
                best[b][name] = [min(x, y) for x, y in zip(best[b][name], res[name])]
    t_np = numpy_times(args.quick) if args.numpy else None
    load_after = os.getloadavg()

    pos, lags, _ = workload(args.quick)
    cores = os.cpu_count() or 1
    print(f"float64 pos (T, N, 3) = {pos.shape}; {len(lags)} distinct log-spaced lags {lags.min()}..{lags.max()}; "
          f"8 blocks; {cores} cores; best of {args.rounds} rounds")
    print(f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}")
    head = f"{'function':<19}"
    for b in builds:
        head += f"{b + ' 1 thr s':>18}{'all s':>8}{'1/all':>7}"
    if t_np:
        head += f"{'numpy s':>9}{'np/all':>8}"
    print(head)
    for name in FUNCTIONS:
        line = f"{name:<19}"
        for b in builds:
            t1, tall = best[b][name]
            line += f"{t1:>18.3f}{tall:>8.3f}{t1 / tall:>7.1f}"
        if t_np:
            line += f"{t_np[name]:>9.2f}{t_np[name] / best['this'][name][1]:>8.1f}"
        print(line)


if __name__ == "__main__":
    main()
