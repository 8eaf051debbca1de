"""Benchmark: the pair functions on a cell that changes from frame to frame.

Workload: N = 64 atoms at uniformly random fractional points, T = 2000 frames, one
thread; frame t has the cell L (I + E_t), L = 8, with E_t a shear and stretch of a
few per cent that changes every frame, so every function builds the geometry of
every frame it uses (metric, image regime, inverse, measure). With so few atoms the
per-frame geometry is a visible part of the time.

- rdf: same=True, all frames, r_max = nbins * dr = 3, 30 bins, modes 1 (abc), 2 (ab)
  and 5 (a).
- vhf_distinct: same=True, lags 0, 1, 2, 4, t1_slices of 100 frames each, r_max = 3,
  30 bins, normalize, modes 1, 2 and 5.
- vhf_self: every frame a later frame of lags 1, 2, 4, r_max = 3, 30 bins, modes 2 and 5
  (mode 1 reads no cell).
- g4: lags 1 and 2, origins from every frame, r_max = 3, 30 bins.

    python bench/bench_changing_cell.py [--baseline DIR] [--repeat 5]

--baseline DIR: the velmora package in DIR/velmora (another build) is timed too,
alternating with this build's call by call, and the last column is its time over this
build's.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from timing import best_of, simd_header, velmora_builds  # noqa: E402

N = 64
T = 2000
L = 8.0
R = 3.0
NBINS = 30


def workload():
    rng = np.random.default_rng(3)
    frac = rng.random((T, N, 3))
    t = np.arange(T)
    E = np.zeros((T, 3, 3))
    E[:, 0, 0] = 0.02 * np.sin(0.01 * t)
    E[:, 1, 1] = 0.02 * np.cos(0.013 * t)
    E[:, 1, 0] = 0.03 * np.sin(0.007 * t)
    E[:, 2, 0] = 0.01 * np.cos(0.011 * t)
    E[:, 2, 1] = 0.02 * np.sin(0.005 * t)
    cell = L * (np.eye(3)[None] + E)
    unwrapped = np.einsum("tni,tij->tnj", frac, cell)
    return frac, unwrapped, cell


def calls(vm, frac, unwrapped, cell):
    pairhist, pairtrace, tetrad = vm.pairhist, vm.pairtrace, vm.tetrad
    i32 = np.int32
    dr = R / NBINS
    lags = i32([0, 1, 2, 4])
    rows = i32([[b, b + 100] for b in range(0, T, 100)])
    self_lags = i32([1, 2, 4])
    out = {}
    for mode in (1, 2, 5):
        out[f"rdf mode {mode}"] = lambda m=mode: pairhist.rdf(frac, frac, cell, False, True, 0, T, R, dr, NBINS, m)
    for mode in (1, 2, 5):
        out[f"vhf_distinct mode {mode}"] = lambda m=mode: pairtrace.vhf_distinct(
            frac, frac, cell, False, True, R, dr, NBINS, m, 1, lags, rows)
    for mode in (2, 5):
        out[f"vhf_self mode {mode}"] = lambda m=mode: pairtrace.vhf_self(
            unwrapped, cell, R, dr, NBINS, m, 1, self_lags, i32([[0, 3]]), False)
    out["g4"] = lambda: tetrad.g4(frac, unwrapped, cell, 0.5, R, dr, NBINS, i32([1, 2]), 1, i32([[0, T]]), False)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    builds = velmora_builds(args.baseline, ["pairhist", "pairtrace", "tetrad"])
    frac, unwrapped, cell = workload()
    table = {b: calls(vm, frac, unwrapped, cell) for b, vm in builds.items()}
    print(simd_header(builds))
    print(f"{'function':<20} " + " ".join(f"{b + ' s':>11}" for b in builds)
          + ("  baseline/this" if args.baseline else ""))
    for name in table["this"]:
        times = {b: float("inf") for b in builds}
        for _ in range(args.repeat):  # the builds in turn, so that both see the same machine
            for b in builds:
                times[b] = min(times[b], best_of(table[b][name])[0])
        row = f"{name:<20} " + " ".join(f"{times[b]:>11.4f}" for b in builds)
        if args.baseline:
            row += f"  {times['baseline'] / times['this']:>13.3f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
